#pragma once

#include <QString>

// The program's display name and the fixed texts of its windows. One name for
// the caption, the about item and the about box.
namespace ui_text {

inline const QString kDisplayName = QStringLiteral("Firmware Updater");
inline const QString kAboutItem = QStringLiteral("Inf&o über ") + kDisplayName + QStringLiteral("...");
inline const QString kAboutCaption = QStringLiteral("Info über ") + kDisplayName;
inline const QString kAboutVersion = kDisplayName + QStringLiteral(" Version 1.0");
inline const QString kAboutSecondLine = QStringLiteral("Firmware over the serial line");

inline const QString kUpdate = QStringLiteral("Update");
inline const QString kCancelUpdate = QStringLiteral("Cancel Update");

// The file dialog's filters. "All Files" is "*" here: on Linux "*.*" would
// hide every file without a dot in its name.
inline const QString kFilterUpdateFiles = QStringLiteral("Updatefiles (*.upd)");
inline const QString kFilterAllFiles = QStringLiteral("All Files (*)");

} // namespace ui_text
