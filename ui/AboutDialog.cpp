/*
 * Builds the whole about box in its constructor: the font is set first, the dialog units are
 * measured from it, and the window and its controls are then placed in those units. The dialog is
 * the parent of each control and so deletes them with itself.
 */
#include "ui/AboutDialog.h"

#include "ui/AppIcon.h"
#include "ui/DialogUnits.h"
#include "ui/Texts.h"

#include <QLabel>
#include <QPushButton>

AboutDialog::AboutDialog(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint)
{
    setWindowTitle(ui_text::kAboutCaption);
    setWindowIcon(AppIcon());
    QFont dialogFont = font();
    // The controls inherit this font, so the units below must be measured from the same one, or
    // texts and rectangles would drift out of proportion.
    dialogFont.setPointSizeF(8);
    setFont(dialogFont);
    const DialogUnits du = DialogUnits::FromFont(dialogFont);
    setFixedSize(du.Rect(0, 0, 235, 55).size());

    // A static icon takes the icon's own size at the template's position.
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("aboutIcon"));
    icon->setPixmap(AppIcon().pixmap(32, 32));
    icon->setGeometry(QRect(du.Rect(11, 17, 20, 20).topLeft(), QSize(32, 32)));

    auto* version = new QLabel(ui_text::kAboutVersion, this);
    version->setObjectName(QStringLiteral("aboutVersion"));
    version->setTextFormat(Qt::PlainText);
    version->setGeometry(du.Rect(40, 10, 119, 8));

    auto* second = new QLabel(ui_text::kAboutSecondLine, this);
    second->setObjectName(QStringLiteral("aboutSecondLine"));
    second->setTextFormat(Qt::PlainText);
    second->setGeometry(du.Rect(40, 25, 119, 8));

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("aboutOk"));
    ok->setDefault(true);
    ok->setGeometry(du.Rect(178, 7, 50, 14));
    // accept() hides the box and ends a running exec() with Accepted.
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    ok->setFocus();
}
