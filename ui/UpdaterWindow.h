#pragma once

#include "app/FrontEnd.h"
#include "app/UpdaterDlg.h"
#include "ui/DialogUnits.h"

#include <QDialog>
#include <QFont>
#include <QRect>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QComboBox;
class QFileDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QProgressBar;
class QPushButton;

// The main dialog: the widgets of template 102 at their places, and the Qt
// side of every front-end operation. The logic (CUpdaterDlg) owns the state
// and decides; this class only shows and reads back. A transfer runs inside
// the Update button's click and calls PumpMessages between its steps, so the
// busy-mode guards here are what keep the nested events harmless.
class UpdaterWindow : public QDialog, public FrontEnd {
    Q_OBJECT
public:
    explicit UpdaterWindow(QWidget* parent = nullptr);
    ~UpdaterWindow() override;

    // Records the layout, then runs the logic's start-up with "update.cfg"
    // looked up in `programDir` (ending with '/'). Call once, before showing.
    // `startFile`: a file named on the command line, loaded instead of the
    // remembered one.
    void InitDialog(const std::string& programDir, const std::optional<std::string>& startFile = {});
    // The program's one modal run: InitDialog, exec, and the end of the
    // window (settings written) however the run ended.
    void RunModal(const std::string& programDir, const std::optional<std::string>& startFile = {});

    CUpdaterDlg& Logic() { return m_logic; }
    bool IsBusy() const { return m_logic.m_bBusy; }
    QAction* AboutAction() const { return m_aboutAction; }
    // Pixel measures of the dialog font, for those who lay out beside us.
    const DialogUnits& Units() const { return m_du; }

    // The real boxes, built as the front end shows them; kept apart from
    // showing so that their set-up can be checked.
    static std::unique_ptr<QMessageBox> MakeMessageBox(QWidget* parent, const QString& text);
    // Opens in the folder of `current`, the file already chosen, when given.
    static std::unique_ptr<QFileDialog> MakeFileDialog(QWidget* parent, const QString& current = {});
    // The caption of every message box: the program file's name without
    // its extension.
    static QString MessageBoxCaption();

    // FrontEnd
    void MessageBox(const std::string& text) override;
    void WriteTexts(const std::string& fileName, const std::string& status) override;
    void ReadTexts(std::string& fileName, std::string& status) override;
    int GetPortSelection() override;
    void SetPortSelection(int index) override;
    void SetIdleMode(bool idle) override;
    void CreateTargetRows(const std::vector<std::string>& descriptions) override;
    void DestroyTargetRows() override;
    void SetRowProgress(int row, int percent) override;
    void SetRowText(int row, const std::string& text) override;
    void FocusDialog() override;
    std::optional<std::string> ChooseUpdateFile() override;
    void PumpMessages() override;
    void SignatureChecked(const SignatureVerdict* verdict) override;
    std::string PortAdvice(TransferEnding ending, const std::string& port) override;

public slots:
    // Exit and Enter: the texts are read back before the dialog ends.
    void accept() override;
    // Escape and the close box: ends without reading the texts back.
    void reject() override;
    void done(int result) override;

protected:
    // What tests replace: the modal boxes and the file dialog.
    virtual void ShowMessageBox(const QString& text);
    virtual std::optional<QString> RunFileDialog();
    virtual void RunAboutBox();

    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    struct TargetRow {
        QLabel* label = nullptr;
        QProgressBar* progress = nullptr;
        QLabel* percent = nullptr;
    };

    void BuildControls();
    void RefreshPortToolTips();
    void OnAbout();
    // The end of the window: settings written, rows removed; once.
    void DestroyWindowOnce();

    CUpdaterDlg m_logic;
    QFont m_dialogFont;
    QFont m_rowFont;
    DialogUnits m_du;

    QPushButton* m_btnExit = nullptr;
    QComboBox* m_cbPort = nullptr;
    QLineEdit* m_editFileName = nullptr;
    QLabel* m_stSigner = nullptr; // SignerLine of the last load, under the file name
    QPushButton* m_btnOpen = nullptr;
    QPushButton* m_btnBrowse = nullptr;
    QPushButton* m_btnUpdate = nullptr;
    QGroupBox* m_grpUpdateInfo = nullptr;
    QLabel* m_stApplicationHeader = nullptr;
    QLabel* m_stProgressHeader = nullptr;
    QLabel* m_stStatusHeader = nullptr;
    QLineEdit* m_editStatus = nullptr;
    QAction* m_aboutAction = nullptr;

    // Recorded once at initialisation; the rows are laid out from these.
    QRect m_rcDialog;
    QRect m_rcInfoGroup;
    QRect m_rcStatusHeader;
    QRect m_rcProgressHeader;
    QRect m_rcApplicationHeader;

    // The file name as the logic last gave it, and the text shown for it. A
    // name that is not UTF-8 shows as Latin-1, which would not convert back
    // to the same bytes; while the field still shows that text, the bytes
    // are what the field holds.
    std::string m_shownFileName;
    QString m_shownFileNameText;

    std::vector<TargetRow> m_rows;
    bool m_rowsCreated = false;
    bool m_initialised = false;
    bool m_destroyed = false;
};
