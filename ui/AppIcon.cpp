/*
 * Gathers the embedded PNGs into one icon, built anew per call.
 */
#include "ui/AppIcon.h"

QIcon AppIcon()
{
    QIcon icon;
    for (int size : {16, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/updater/icons/%1.png").arg(size), QSize(size, size));
    return icon;
}
