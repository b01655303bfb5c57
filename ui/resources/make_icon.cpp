// Draws icon 128 into PNG files of every size we ship: a chip with a down
// arrow into it. Run by hand when the picture changes; its output is
// committed under ui/resources/icons/.
//
//     updater-make-icon ui/resources/icons
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

namespace {

QImage Draw(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 64.0, size / 64.0);

    // Chip body with pins on both sides.
    const QColor pin(0xb0, 0xb8, 0xc0);
    p.setPen(Qt::NoPen);
    p.setBrush(pin);
    for (int i = 0; i < 4; ++i) {
        p.drawRect(QRectF(6, 26 + i * 8.5, 8, 4));
        p.drawRect(QRectF(50, 26 + i * 8.5, 8, 4));
    }
    p.setBrush(QColor(0x2b, 0x33, 0x3d));
    p.drawRoundedRect(QRectF(13, 22, 38, 38), 4, 4);
    p.setBrush(QColor(0x55, 0x60, 0x6c));
    p.drawEllipse(QRectF(17, 26, 5, 5));

    // Green arrow going down into the chip.
    QPainterPath arrow;
    arrow.moveTo(26, 2);
    arrow.lineTo(38, 2);
    arrow.lineTo(38, 22);
    arrow.lineTo(47, 22);
    arrow.lineTo(32, 40);
    arrow.lineTo(17, 22);
    arrow.lineTo(26, 22);
    arrow.closeSubpath();
    p.setBrush(QColor(0x2e, 0xa0, 0x43));
    p.setPen(QPen(QColor(0x1b, 0x6b, 0x2a), 1.5));
    p.drawPath(arrow);
    return image;
}

} // namespace

int main(int argc, char* argv[])
{
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    for (int size : {16, 32, 48, 64, 128, 256}) {
        const QString path = out.filePath(QStringLiteral("%1.png").arg(size));
        if (!Draw(size).save(path)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
