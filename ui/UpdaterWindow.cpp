#include "ui/UpdaterWindow.h"

#include "app/DoctorAdvice.h"

#include "serial/PortNames.h"
#include "ui/AboutDialog.h"
#include "ui/AppIcon.h"
#include "ui/Texts.h"

#include <QAction>
#include <QCloseEvent>
#include <QColor>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QFile>
#include <QDir>
#include <QFileDialog>
#include <QFontMetrics>
#include <QFileInfo>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QStringDecoder>

#include <functional>

namespace {

// `text` cut to end in "..." within `width`. elidedText lays the text out in
// fractions of a pixel and now and then gives back a pixel more than asked.
QString ElidedToFit(const QFontMetrics& metrics, const QString& text, int width)
{
    QString shown = metrics.elidedText(text, Qt::ElideRight, width);
    for (int narrower = width - 1; narrower > 0 && metrics.horizontalAdvance(shown) > width; --narrower)
        shown = metrics.elidedText(text, Qt::ElideRight, narrower);
    return shown;
}

// Row measures in pixels, as the rows have always been laid out.
constexpr int kRowPitch = 25;
constexpr int kRowHeight = 20;
constexpr int kRowGap = 10;      // between a column's end and the next column
constexpr int kGroupExtra = 5;   // the group box grows by this even without rows

// A refused signature's line: dark enough to read on the dialog's face.
constexpr QColor kRefusedColor(0xb0, 0x00, 0x20);

// Texts of the logic are UTF-8; an update file written by a Windows editor
// may hold Latin-1 names, which would otherwise show as replacement marks.
QString FromStd(const std::string& text)
{
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString decoded = utf8(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
    if (!utf8.hasError())
        return decoded;
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// Qt shows a tooltip that looks like markup as rich text; this one is shown
// as the text it is, whatever the file's name or the signer wrote.
QString PlainToolTip(const QString& text)
{
    if (text.isEmpty())
        return {};
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

std::string ToStd(const QString& text)
{
    return text.toUtf8().toStdString();
}

// A file name the user typed or chose, as the system spells it.
std::string FileNameToStd(const QString& name)
{
    return QFile::encodeName(name).toStdString();
}

// A description keeps the line end of its line in the file; a one-line label
// shows the line without it.
QString WithoutLineEnd(QString text)
{
    while (text.endsWith(QLatin1Char('\n')) || text.endsWith(QLatin1Char('\r')))
        text.chop(1);
    return text;
}

// The port list: the device behind each "COM n" is looked up again whenever
// the list opens, so an adapter plugged in meanwhile shows up.
class PortComboBox : public QComboBox {
public:
    using QComboBox::QComboBox;
    std::function<void()> beforePopup;

    void showPopup() override
    {
        if (beforePopup)
            beforePopup();
        QComboBox::showPopup();
    }
};

} // namespace

UpdaterWindow::UpdaterWindow(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_logic(*this)
{
    setWindowTitle(ui_text::kDisplayName);
    setWindowIcon(AppIcon());
    m_dialogFont = font();
    m_dialogFont.setPointSizeF(8);
    setFont(m_dialogFont);
    m_du = DialogUnits::FromFont(m_dialogFont);
    setFixedSize(m_du.Rect(0, 0, 335, 232).size());
    BuildControls();
}

UpdaterWindow::~UpdaterWindow() = default;

void UpdaterWindow::BuildControls()
{
    // Group boxes first, so that they lie beneath the controls drawn on them
    // and never take their clicks.
    auto* grpFile = new QGroupBox(QStringLiteral("Update file"), this);
    grpFile->setObjectName(QStringLiteral("updateFileGroup"));
    grpFile->setGeometry(m_du.Rect(7, 57, 318, 69));
    auto* grpPort = new QGroupBox(QStringLiteral("Com-Port"), this);
    grpPort->setObjectName(QStringLiteral("comPortGroup"));
    grpPort->setGeometry(m_du.Rect(7, 7, 92, 36));
    m_grpUpdateInfo = new QGroupBox(QStringLiteral("Update info"), this);
    m_grpUpdateInfo->setObjectName(QStringLiteral("infoGroup"));
    m_grpUpdateInfo->setGeometry(m_du.Rect(7, 167, 318, 49));

    m_btnExit = new QPushButton(QStringLiteral("Exit"), this);
    m_btnExit->setObjectName(QStringLiteral("exitButton"));
    m_btnExit->setGeometry(m_du.Rect(269, 146, 50, 14));
    m_btnExit->setDefault(true);

    auto* port = new PortComboBox(this);
    port->beforePopup = [this] { RefreshPortToolTips(); };
    m_cbPort = port;
    m_cbPort->setObjectName(QStringLiteral("portCombo"));
    m_cbPort->setEditable(true);
    m_cbPort->setInsertPolicy(QComboBox::NoInsert);
    for (int k = 1; k <= 8; ++k)
        m_cbPort->addItem(QStringLiteral("COM %1").arg(k));
    // The template's 91 units are the dropped-down height; closed, the box
    // is as tall as its font needs.
    const QRect portRect = m_du.Rect(13, 22, 67, 91);
    m_cbPort->setGeometry(portRect.x(), portRect.y(), portRect.width(), m_cbPort->sizeHint().height());
    connect(m_cbPort, &QComboBox::currentIndexChanged, this, [this] {
        m_cbPort->setToolTip(m_cbPort->itemData(m_cbPort->currentIndex(), Qt::ToolTipRole).toString());
    });
    RefreshPortToolTips();

    m_editFileName = new QLineEdit(this);
    m_editFileName->setObjectName(QStringLiteral("fileNameEdit"));
    m_editFileName->setGeometry(m_du.Rect(13, 71, 306, 12));

    // Who signed the file, one line under its name; everything below it
    // sits ten units lower than the template has it. The trusted comment is
    // the signer's text: plain text only, never markup.
    m_stSigner = new QLabel(this);
    m_stSigner->setObjectName(QStringLiteral("signerLine"));
    m_stSigner->setTextFormat(Qt::PlainText);
    m_stSigner->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_stSigner->setGeometry(m_du.Rect(13, 87, 306, 8));

    m_btnOpen = new QPushButton(QStringLiteral("Open"), this);
    m_btnOpen->setObjectName(QStringLiteral("openButton"));
    m_btnOpen->setGeometry(m_du.Rect(269, 102, 50, 14));
    m_btnOpen->setVisible(false);

    m_btnBrowse = new QPushButton(QStringLiteral("Browse..."), this);
    m_btnBrowse->setObjectName(QStringLiteral("browseButton"));
    m_btnBrowse->setGeometry(m_du.Rect(13, 102, 50, 14));

    m_btnUpdate = new QPushButton(ui_text::kUpdate, this);
    m_btnUpdate->setObjectName(QStringLiteral("updateButton"));
    m_btnUpdate->setGeometry(m_du.Rect(13, 145, 62, 14));

    auto makeHeader = [this](const char* name, const QString& text, QRect rect) {
        auto* label = new QLabel(text, this);
        label->setObjectName(QString::fromLatin1(name));
        label->setGeometry(rect);
        return label;
    };
    m_stApplicationHeader = makeHeader("applicationHeader", QStringLiteral("Application"), m_du.Rect(13, 202, 64, 8));
    m_stProgressHeader = makeHeader("progressHeader", QStringLiteral("progress"), m_du.Rect(185, 202, 40, 8));
    m_stStatusHeader = makeHeader("statusHeader", QStringLiteral("Status"), m_du.Rect(260, 202, 33, 8));

    m_editStatus = new QLineEdit(this);
    m_editStatus->setObjectName(QStringLiteral("statusEdit"));
    m_editStatus->setReadOnly(true);
    m_editStatus->setGeometry(m_du.Rect(13, 182, 306, 12));

    // The template's order is the tab order.
    setTabOrder(m_btnExit, m_cbPort);
    setTabOrder(m_cbPort, m_editFileName);
    setTabOrder(m_editFileName, m_btnOpen);
    setTabOrder(m_btnOpen, m_btnBrowse);
    setTabOrder(m_btnBrowse, m_btnUpdate);
    setTabOrder(m_btnUpdate, m_editStatus);

    connect(m_btnOpen, &QPushButton::clicked, this, [this] { m_logic.OnOpen(); });
    connect(m_btnBrowse, &QPushButton::clicked, this, [this] { m_logic.OnBrowse(); });
    connect(m_btnUpdate, &QPushButton::clicked, this, [this] { m_logic.OnUpdate(); });
    connect(m_btnExit, &QPushButton::clicked, this, &UpdaterWindow::accept);

    // The window manager owns the title bar's menu here, so the about item
    // lives in the dialog's context menu and on F1.
    m_aboutAction = new QAction(ui_text::kAboutItem, this);
    m_aboutAction->setObjectName(QStringLiteral("aboutAction"));
    m_aboutAction->setShortcut(QKeySequence(Qt::Key_F1));
    m_aboutAction->setShortcutContext(Qt::WindowShortcut);
    addAction(m_aboutAction);
    connect(m_aboutAction, &QAction::triggered, this, &UpdaterWindow::OnAbout);
}

void UpdaterWindow::RefreshPortToolTips()
{
    const std::vector<SerialDeviceInfo> devices = ListSerialDevices();
    for (int i = 0; i < m_cbPort->count(); ++i) {
        const PortResolution port = DescribePort(i + 1, devices);
        QString tip;
        if (port.path.empty()) {
            tip = QStringLiteral("%1: no serial device found; set UPDATER_COM%2 to a device path")
                      .arg(m_cbPort->itemText(i)).arg(i + 1);
        } else {
            tip = QStringLiteral("%1 = %2 (%3%4)")
                      .arg(m_cbPort->itemText(i), FromStd(port.path), FromStd(port.source),
                           port.present ? QString() : QStringLiteral(", not present"));
            // The adapter behind it, so a technician can tell two alike apart.
            if (port.device)
                for (const std::string& line : DeviceDetails(*port.device))
                    tip += QLatin1Char('\n') + FromStd(line);
        }
        m_cbPort->setItemData(i, PlainToolTip(tip), Qt::ToolTipRole); // an adapter's strings are its maker's
    }
    m_cbPort->setToolTip(m_cbPort->itemData(m_cbPort->currentIndex(), Qt::ToolTipRole).toString());
}

void UpdaterWindow::InitDialog(const std::string& programDir, const std::optional<std::string>& startFile)
{
    if (m_initialised)
        return;
    m_initialised = true;
    m_rcDialog = QRect(pos(), size());
    m_rcInfoGroup = m_grpUpdateInfo->geometry();
    m_rcStatusHeader = m_stStatusHeader->geometry();
    m_rcProgressHeader = m_stProgressHeader->geometry();
    m_rcApplicationHeader = m_stApplicationHeader->geometry();
    m_logic.OnInitDialog(programDir, startFile);
    // The first control of the tab order has the focus at the start.
    m_btnExit->setFocus();
}

void UpdaterWindow::RunModal(const std::string& programDir, const std::optional<std::string>& startFile)
{
    InitDialog(programDir, startFile);
    exec();
    // Normally done() has ended the window already; this covers an event
    // loop ended from outside (QCoreApplication::exit).
    DestroyWindowOnce();
}

// --- ending the dialog --------------------------------------------------------

void UpdaterWindow::accept()
{
    if (m_logic.m_bBusy)
        return;
    m_logic.UpdateData(true);
    QDialog::accept();
}

void UpdaterWindow::reject()
{
    if (m_logic.m_bBusy)
        return;
    QDialog::reject();
}

void UpdaterWindow::done(int result)
{
    if (m_logic.m_bBusy || m_destroyed)
        return;
    QDialog::done(result);
    DestroyWindowOnce();
}

void UpdaterWindow::DestroyWindowOnce()
{
    if (!m_initialised || m_destroyed)
        return;
    m_destroyed = true;
    m_logic.DestroyWindow();
}

void UpdaterWindow::closeEvent(QCloseEvent* event)
{
    if (m_logic.m_bBusy) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void UpdaterWindow::keyPressEvent(QKeyEvent* event)
{
    // During a transfer Enter and Escape are no dialog keys.
    if (m_logic.m_bBusy) {
        event->ignore();
        return;
    }
    QDialog::keyPressEvent(event);
}

void UpdaterWindow::contextMenuEvent(QContextMenuEvent* event)
{
    if (m_logic.m_bBusy)
        return;
    QMenu menu(this);
    menu.addAction(m_aboutAction);
    menu.exec(event->globalPos());
}

void UpdaterWindow::OnAbout()
{
    if (m_logic.m_bBusy)
        return;
    RunAboutBox();
}

// --- the modal boxes ----------------------------------------------------------

QString UpdaterWindow::MessageBoxCaption()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

std::unique_ptr<QMessageBox> UpdaterWindow::MakeMessageBox(QWidget* parent, const QString& text)
{
    auto box = std::make_unique<QMessageBox>(QMessageBox::Warning, MessageBoxCaption(), text, QMessageBox::Ok, parent);
    box->setTextFormat(Qt::PlainText);
    box->setWindowModality(Qt::ApplicationModal);
    return box;
}

std::unique_ptr<QFileDialog> UpdaterWindow::MakeFileDialog(QWidget* parent, const QString& current)
{
    auto dialog = std::make_unique<QFileDialog>(parent);
    // Where the file already chosen lies, when that folder is still there.
    if (!current.isEmpty()) {
        const QDir folder = QFileInfo(current).absoluteDir();
        if (folder.exists())
            dialog->setDirectory(folder);
    }
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilters({ui_text::kFilterUpdateFiles, ui_text::kFilterAllFiles});
    dialog->selectNameFilter(ui_text::kFilterUpdateFiles);
    dialog->setDefaultSuffix(QStringLiteral("upd"));
    return dialog;
}

void UpdaterWindow::ShowMessageBox(const QString& text)
{
    MakeMessageBox(this, text)->exec();
}

std::optional<QString> UpdaterWindow::RunFileDialog()
{
    auto dialog = MakeFileDialog(this, m_editFileName->text());
    if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty())
        return std::nullopt;
    return dialog->selectedFiles().constFirst();
}

void UpdaterWindow::RunAboutBox()
{
    AboutDialog about(this);
    about.exec();
}

// --- front-end operations -----------------------------------------------------

void UpdaterWindow::MessageBox(const std::string& text)
{
    ShowMessageBox(FromStd(text));
}

std::string UpdaterWindow::PortAdvice(TransferEnding ending, const std::string& port)
{
    return DoctorAdvice(ending, port, m_logic.Port().LastErrorKind());
}

void UpdaterWindow::WriteTexts(const std::string& fileName, const std::string& status)
{
    // A long path shows its end, so the file's own name stays in view; the
    // whole of both texts is in their tooltips.
    m_shownFileName = fileName;
    m_shownFileNameText = FromStd(fileName);
    m_editFileName->setText(m_shownFileNameText);
    m_editFileName->setCursorPosition(static_cast<int>(m_shownFileNameText.size()));
    m_editFileName->setToolTip(PlainToolTip(m_shownFileNameText));
    m_editStatus->setText(FromStd(status));
    m_editStatus->setCursorPosition(0);
    m_editStatus->setToolTip(PlainToolTip(m_editStatus->text()));
}

void UpdaterWindow::ReadTexts(std::string& fileName, std::string& status)
{
    const QString text = m_editFileName->text();
    fileName = text == m_shownFileNameText ? m_shownFileName : FileNameToStd(text);
    status = ToStd(m_editStatus->text());
}

int UpdaterWindow::GetPortSelection()
{
    // The list's index counts, not the edit text; but text typed over the
    // selection names another port or none, so it is matched against the
    // list rather than leaving the old index behind it.
    const int index = m_cbPort->currentIndex();
    const QString text = m_cbPort->currentText();
    if (index >= 0 && m_cbPort->itemText(index) == text)
        return index;
    return m_cbPort->findText(text, Qt::MatchFixedString);
}

void UpdaterWindow::SetPortSelection(int index)
{
    m_cbPort->setCurrentIndex(index >= 0 && index < m_cbPort->count() ? index : -1);
}

void UpdaterWindow::SetIdleMode(bool idle)
{
    m_btnUpdate->setText(idle ? ui_text::kUpdate : ui_text::kCancelUpdate);
    for (QWidget* w : {static_cast<QWidget*>(m_btnBrowse), static_cast<QWidget*>(m_btnOpen),
                       static_cast<QWidget*>(m_cbPort), static_cast<QWidget*>(m_editFileName),
                       static_cast<QWidget*>(m_btnExit)})
        w->setEnabled(idle);
    m_aboutAction->setEnabled(idle);
}

void UpdaterWindow::CreateTargetRows(const std::vector<std::string>& descriptions)
{
    const int n = static_cast<int>(descriptions.size());
    m_rowFont = m_dialogFont;
    m_rowFont.setPointSizeF(8.5);

    for (QLabel* header : {m_stStatusHeader, m_stProgressHeader, m_stApplicationHeader})
        header->setVisible(n > 0);

    // Sizes follow from the recorded rectangles, never from the current ones,
    // so any number of rebuilds gives the same window for the same count.
    setFixedSize(m_rcDialog.width(), m_rcDialog.height() + kRowPitch * n);
    m_rowsCreated = true;
    m_grpUpdateInfo->resize(m_rcInfoGroup.width(), m_rcInfoGroup.height() + kRowPitch * n + kGroupExtra);

    // Columns are measured from the group box's left edge; the first row
    // starts right below the box's recorded bottom, in the strip it grew by.
    const int a = m_rcApplicationHeader.left() - m_rcInfoGroup.left();
    const int p = m_rcProgressHeader.left() - m_rcInfoGroup.left();
    const int s = m_rcStatusHeader.left() - m_rcInfoGroup.left();
    const int w = m_grpUpdateInfo->width();
    const int y0 = m_grpUpdateInfo->height() - kRowPitch * n - kGroupExtra;

    m_rows.reserve(descriptions.size());
    for (int i = 0; i < n; ++i) {
        const int y = y0 + kRowPitch * i;
        TargetRow row;
        const QString description = FromStd(descriptions[static_cast<size_t>(i)]);
        row.label = new QLabel(m_grpUpdateInfo);
        row.label->setObjectName(QStringLiteral("targetLabel%1").arg(i));
        row.label->setTextFormat(Qt::PlainText);
        // Centred on the bar beside it; a description too long for its column
        // ends in "..." at a whole character, the whole of it in the tooltip.
        row.label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        row.label->setFont(m_rowFont);
        row.label->setToolTip(PlainToolTip(WithoutLineEnd(description)));
        // The description column is as wide as the progress column's offset
        // less the gap: that is how the rows have always been measured. The
        // text ends before the bar all the same.
        row.label->setGeometry(a, y, p - kRowGap, kRowHeight);
        row.label->setText(ElidedToFit(QFontMetrics(m_rowFont), WithoutLineEnd(description), std::max(0, p - kRowGap - a)));

        row.percent = new QLabel(QStringLiteral("0%"), m_grpUpdateInfo);
        row.percent->setObjectName(QStringLiteral("targetPercent%1").arg(i));
        row.percent->setTextFormat(Qt::PlainText);
        row.percent->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        row.percent->setFont(m_rowFont);
        row.percent->setGeometry(s, y, w - kRowGap - s, kRowHeight);

        row.progress = new QProgressBar(m_grpUpdateInfo);
        row.progress->setObjectName(QStringLiteral("targetProgress%1").arg(i));
        row.progress->setRange(0, 100);
        row.progress->setValue(0);
        row.progress->setTextVisible(false);
        row.progress->setGeometry(p, y, s - kRowGap - p, kRowHeight);

        row.label->show();
        row.percent->show();
        row.progress->show();
        m_rows.push_back(row);
    }
}

void UpdaterWindow::DestroyTargetRows()
{
    if (!m_rowsCreated)
        return;
    for (QLabel* header : {m_stStatusHeader, m_stProgressHeader, m_stApplicationHeader})
        header->hide();
    for (TargetRow& row : m_rows) {
        delete row.label;
        delete row.percent;
        delete row.progress;
    }
    m_rows.clear();
    m_rowsCreated = false;
    // The dialog keeps its height until rows are built again.
    m_grpUpdateInfo->resize(m_rcInfoGroup.size());
}

void UpdaterWindow::SetRowProgress(int row, int percent)
{
    if (row >= 0 && row < static_cast<int>(m_rows.size()))
        m_rows[static_cast<size_t>(row)].progress->setValue(percent);
}

void UpdaterWindow::SetRowText(int row, const std::string& text)
{
    if (row >= 0 && row < static_cast<int>(m_rows.size()))
        m_rows[static_cast<size_t>(row)].percent->setText(FromStd(text));
}

void UpdaterWindow::FocusDialog()
{
    // As a dialog window given the focus does: back to the control that had
    // it, or to the first of the tab order when that one is disabled.
    activateWindow();
    QWidget* last = focusWidget();
    if (last && last->isEnabled() && last->isVisible())
        last->setFocus();
    else
        m_btnExit->setFocus();
}

void UpdaterWindow::SignatureChecked(const SignatureVerdict* verdict)
{
    // A line too long for the dialog ends in "..." (the whole of it in the
    // tooltip and, for a refusal, in the box at "Update"); a refusal shows
    // in red.
    const QString line = verdict ? FromStd(SignerLine(*verdict)) : QString();
    m_stSigner->setToolTip(PlainToolTip(line));
    m_stSigner->setText(ElidedToFit(QFontMetrics(m_stSigner->font()), line, m_stSigner->width()));
    QPalette palette;
    if (verdict && !verdict->Allowed())
        palette.setColor(QPalette::WindowText, kRefusedColor);
    m_stSigner->setPalette(palette);
}

std::optional<std::string> UpdaterWindow::ChooseUpdateFile()
{
    const std::optional<QString> chosen = RunFileDialog();
    if (!chosen)
        return std::nullopt;
    return FileNameToStd(*chosen);
}

void UpdaterWindow::PumpMessages()
{
    // One pass over what is waiting: repaints, and a click on "Cancel Update".
    // Busy mode keeps everything else inert.
    if (!m_logic.CancelRequested())
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}
