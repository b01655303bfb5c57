#pragma once

#include <QDialog>

// The about box: the program's icon, name and version, one more line, OK.
// Opened modally by the main dialog while it is idle.
class AboutDialog : public QDialog {
    Q_OBJECT
public:
    explicit AboutDialog(QWidget* parent = nullptr);
};
