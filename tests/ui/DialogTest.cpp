#include "TestWindow.h"

#include "signature/TrustStore.h"
#include "ui/AboutDialog.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QScopeGuard>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

// Update file headers with `n` targets; the loader reads no further.
QByteArray HeaderWithTargets(int n)
{
    // The count goes out as two hexadecimal digits, so n = 10 is written as "0a" and not as "10".
    // With n = 0 the loop adds nothing and the result is the format line followed by two "00"
    // lines.
    QByteArray bytes = "Firmwareupdate-Fileformat-V1.00\r\n";
    bytes += QByteArray::number(n, 16).rightJustified(2, '0') + "\r\n";
    // Each target takes its position as its ID, in hexadecimal, while the name carries the same
    // number in decimal. For i = 10 the line is "0a Target 10", which the dialog must show as
    // "ID=10  Target 10"; a reader that took the digits as decimal would fail there.
    for (int i = 1; i <= n; ++i)
        bytes += QByteArray::number(i, 16).rightJustified(2, '0') + " Target " + QByteArray::number(i) + "\r\n";
    bytes += "00\r\n";
    return bytes;
}

// What a tooltip shows of `tip`: Qt renders it as rich text whenever it
// looks like markup.
QString ShownInToolTip(const QString& tip)
{
    QTextDocument shown;
    if (Qt::mightBeRichText(tip))
        shown.setHtml(tip);
    else
        shown.setPlainText(tip);
    return shown.toPlainText();
}

// Runs `check` on the next modal window as soon as the event loop of the
// modal run gets to it.
void OnNextModal(std::function<void(QWidget*)> check)
{
    // The zero timer only queues the call, so this must run before the statement that opens the
    // modal window; called afterwards it would come too late, as that statement does not return
    // until the window closes. `check` gets null when no modal window is active, so callers test
    // the type before they use the pointer. Locals captured by reference stay alive because the
    // blocking call is in the same scope.
    QTimer::singleShot(0, qApp, [check = std::move(check)] { check(QApplication::activeModalWidget()); });
}

} // namespace

class DialogTest : public QObject {
    Q_OBJECT

    // Starts the dialog with "update.cfg" holding `cfg` (none when null).
    std::unique_ptr<TestWindow> Start(const QTemporaryDir& dir, const QByteArray& cfg = QByteArray())
    {
        // Null and empty differ here: a default QByteArray leaves the folder as it is, while an
        // empty but non-null one would create an empty settings file. The FIFO test relies on the
        // null case, since it has already put its own "update.cfg" in place.
        if (!cfg.isNull())
            WriteFile(dir.filePath(QStringLiteral("update.cfg")), cfg);
        auto window = std::make_unique<TestWindow>();
        // The settings are read and the remembered file is loaded in this call, before the window
        // is shown, so message boxes from the start are already in `boxes` when the caller gets
        // the window.
        window->InitDialog(ProgramDir(dir));
        window->show();
        return window;
    }

    // Where the template puts things, in this dialog's font.
    static QRect Template(const UpdaterWindow& w, int x, int y, int width, int height)
    {
        // Converts dialog units to pixels with the units of the window under test. Comparing
        // against fixed pixel numbers instead would tie the tests to one font and one screen
        // setting.
        return w.Units().Rect(x, y, width, height);
    }

    // The Open button is hidden in this dialog, but click() on a button needs it only to be
    // enabled, not visible. In busy mode the button is disabled and this helper would therefore
    // load nothing. Setting the text first matters, because the load takes its name from the
    // field.
    static void LoadThroughOpen(TestWindow& w, const QString& path)
    {
        w.FileEdit()->setText(path);
        w.Button("openButton")->click();
    }

private slots:
    void startState_data()
    {
        QTest::addColumn<QByteArray>("cfg");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<bool>("rowsBuilt"); // false: a failed load removed even the empty rows

        const QByteArray example = ExampleFile().toUtf8();
        QTest::newRow("no update.cfg") << QByteArray() << QString() << 0 << 0 << QStringList() << true;
        QTest::newRow("remembered file loads")
            << example + "\r\nPort=2\r\n" << ExampleFile() << 2 << 2 << QStringList() << true;
        QTest::newRow("remembered file gone")
            << QByteArray("/nonexistent/gone.upd\r\nPort=7\r\n") << QStringLiteral("/nonexistent/gone.upd") << 7 << 0
            << QStringList{QStringLiteral("Error: File '/nonexistent/gone.upd' not found.\n")} << false;
        QTest::newRow("port out of range rejects the file")
            << example + "\r\nPort=8\r\n" << QString() << 0 << 0 << QStringList() << true;
        QTest::newRow("no port selected") << QByteArray("\r\nPort=-1\r\n") << QString() << -1 << 0 << QStringList() << true;
    }
    void startState()
    {
        QFETCH(QByteArray, cfg);
        QFETCH(QString, fileName);
        QFETCH(int, port);
        QFETCH(int, rows);
        QFETCH(QStringList, messages);
        QFETCH(bool, rowsBuilt);

        QTemporaryDir dir;
        auto w = Start(dir, cfg);

        QStringList shown;
        for (const auto& box : w->boxes)
            shown << box.text;
        QCOMPARE(shown, messages);
        QCOMPARE(w->FileEdit()->text(), fileName);
        QCOMPARE(w->StatusEdit()->text(), kDefaultStatusText);
        QCOMPARE(w->PortCombo()->currentIndex(), port);
        QCOMPARE(w->GetPortSelection(), port);
        QCOMPARE(w->RowCount(), rows);

        // Idle mode, and the layout that goes with `rows` rows.
        QCOMPARE(w->Button("updateButton")->text(), QStringLiteral("Update"));
        for (const char* name : {"exitButton", "browseButton", "openButton", "updateButton"})
            QVERIFY2(w->Button(name)->isEnabled(), name);
        QVERIFY(w->PortCombo()->isEnabled());
        QVERIFY(w->FileEdit()->isEnabled());
        QVERIFY(w->AboutAction()->isEnabled());
        for (const char* header : {"applicationHeader", "progressHeader", "statusHeader"})
            QCOMPARE(w->Get<QLabel>(header)->isVisible(), rows > 0);
        const QRect group = Template(*w, 7, 167, 318, 49);
        QCOMPARE(w->InfoGroup()->size(), QSize(group.width(), group.height() + (rowsBuilt ? 25 * rows + 5 : 0)));
        const QSize dialog = Template(*w, 0, 0, 335, 232).size();
        QCOMPARE(w->size(), QSize(dialog.width(), dialog.height() + 25 * rows));
        QCOMPARE(w->focusWidget(), w->Button("exitButton"));
    }

    // A FIFO as "update.cfg" is not read, whether or not anyone writes to
    // it: the window comes up with no remembered file, and the FIFO is
    // still there, untouched, when the window has gone.
    void settingsFileIsAFifo_data()
    {
        QTest::addColumn<QByteArray>("waiting");
        QTest::newRow("nobody writes to it") << QByteArray();
        QTest::newRow("a writer holds a remembered file in it") << ExampleFile().toUtf8() + "\r\nPort=2\r\n";
    }
    void settingsFileIsAFifo()
    {
        QFETCH(QByteArray, waiting);
        QTemporaryDir dir;
        const QString cfg = dir.filePath(QStringLiteral("update.cfg"));
        // The FIFO must exist before the window starts, because the settings are looked up during
        // the start. `waiting` is what a writer has already put in; the second data row holds good
        // settings, so reading them would show up as port 2 and two rows instead of port 0 and
        // none.
        Fifo fifo(cfg, waiting);
        auto w = Start(dir);
        QVERIFY(w->isVisible());
        QVERIFY(w->boxes.empty());
        QCOMPARE(w->FileEdit()->text(), QString());
        QCOMPARE(w->PortCombo()->currentIndex(), 0);
        QCOMPARE(w->RowCount(), 0);
        // Gives the dialog a name worth saving, so that leaving through Exit tests the writing
        // side too. If the settings were written into the FIFO, the drain at the end would return
        // more than `waiting`.
        w->FileEdit()->setText(ExampleFile());
        w->Button("exitButton")->click();
        QVERIFY(!w->isVisible());
        QVERIFY(IsFifo(cfg));
        QCOMPARE(fifo.Drain(), waiting);
    }

    // A FIFO as the remembered update file: the window comes up as it does
    // for a file that is gone, with the name in the field and the load's
    // message that it cannot open the file.
    void rememberedFileIsAFifo()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("pipe.upd"));
        Fifo fifo(path, QByteArray());
        // encodeName turns the path into the bytes the file system uses, which is the form in
        // which the settings hold a name. Port 3 stands behind it to show that the rest of the
        // settings is still applied.
        auto w = Start(dir, QFile::encodeName(path) + "\r\nPort=3\r\n");
        QVERIFY(w->isVisible());
        QStringList messages;
        for (const auto& box : w->boxes)
            messages << box.text;
        QCOMPARE(messages, QStringList{QStringLiteral("Error: File '%1' not found.\n").arg(path)});
        QCOMPARE(w->FileEdit()->text(), path);
        QCOMPARE(w->PortCombo()->currentIndex(), 3);
        QCOMPARE(w->RowCount(), 0);
        // The failed load must not keep a file handle open in the logic.
        QVERIFY(!w->Logic().m_pFile);
        w->Button("exitButton")->click();
        QVERIFY(IsFifo(path));
    }

    void controlsAsLaidOut()
    {
        QTemporaryDir dir;
        auto w = Start(dir);
        QCOMPARE(w->windowTitle(), QStringLiteral("Firmware Updater"));
        QVERIFY(!w->windowIcon().isNull());

        struct Control {
            const char* name;
            QString text;
            QRect at; // dialog units
        };
        const Control controls[] = {
            {"exitButton", "Exit", {269, 146, 50, 14}},
            {"fileNameEdit", "", {13, 71, 306, 12}},
            {"signerLine", "", {13, 87, 306, 8}},
            {"openButton", "Open", {269, 102, 50, 14}},
            {"browseButton", "Browse...", {13, 102, 50, 14}},
            {"updateFileGroup", "Update file", {7, 57, 318, 69}},
            {"comPortGroup", "Com-Port", {7, 7, 92, 36}},
            {"updateButton", "Update", {13, 145, 62, 14}},
            {"infoGroup", "Update info", {7, 167, 318, 49}},
            {"applicationHeader", "Application", {13, 202, 64, 8}},
            {"progressHeader", "progress", {185, 202, 40, 8}},
            {"statusHeader", "Status", {260, 202, 33, 8}},
            {"statusEdit", "", {13, 182, 306, 12}},
        };
        for (const Control& c : controls) {
            QWidget* widget = w->Get<QWidget>(c.name);
            QVERIFY2(widget, c.name);
            QString text;
            if (auto* b = qobject_cast<QPushButton*>(widget))
                text = b->text();
            else if (auto* g = qobject_cast<QGroupBox*>(widget))
                text = g->title();
            else if (auto* l = qobject_cast<QLabel*>(widget))
                text = l->text();
            QCOMPARE(text, c.text);
            QRect expected = Template(*w, c.at.x(), c.at.y(), c.at.width(), c.at.height());
            if (c.name == QByteArrayLiteral("infoGroup"))
                expected.setHeight(expected.height() + 5); // grown by the empty rows
            QCOMPARE(widget->geometry(), expected);
        }

        // The port list: eight entries, each telling which device it means.
        QComboBox* port = w->PortCombo();
        QVERIFY(port->isEditable());
        QCOMPARE(port->geometry().topLeft(), Template(*w, 13, 22, 67, 91).topLeft());
        QCOMPARE(port->count(), 8);
        for (int i = 0; i < 8; ++i) {
            QCOMPARE(port->itemText(i), QStringLiteral("COM %1").arg(i + 1));
            QVERIFY(ShownInToolTip(port->itemData(i, Qt::ToolTipRole).toString()).startsWith(port->itemText(i)));
        }

        QVERIFY(w->Button("openButton")->isHidden());
        QVERIFY(w->Button("exitButton")->isDefault());
        QVERIFY(w->StatusEdit()->isReadOnly());

        // Tab order: the template's order.
        const QStringList expectedOrder{"exitButton", "portCombo", "fileNameEdit", "openButton",
                                        "browseButton", "updateButton", "statusEdit"};
        QStringList order;
        QWidget* at = w->Button("exitButton");
        for (int guard = 0; guard < 100 && order.size() < expectedOrder.size(); ++guard) {
            if (expectedOrder.contains(at->objectName()) && !order.contains(at->objectName()))
                order << at->objectName();
            at = at->nextInFocusChain();
        }
        QCOMPARE(order, expectedOrder);
    }

    void portToolTipNamesTheDevice()
    {
        qputenv("UPDATER_COM3", "/dev/null");
        QTemporaryDir dir;
        auto w = Start(dir);
        qunsetenv("UPDATER_COM3");
        QCOMPARE(ShownInToolTip(w->PortCombo()->itemData(2, Qt::ToolTipRole).toString()),
                 QStringLiteral("COM 3 = /dev/null (UPDATER_COM3)"));
    }

    // The index counts, but typing over the selection must not leave the old
    // port behind a text that names another one.
    void portSelectionFollowsTypedText_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("selection");
        QTest::newRow("another entry") << QStringLiteral("COM 5") << 4;
        QTest::newRow("case differs") << QStringLiteral("com 3") << 2;
        QTest::newRow("no such entry") << QStringLiteral("COM 9") << -1;
        QTest::newRow("emptied") << QString() << -1;
    }
    void portSelectionFollowsTypedText()
    {
        QFETCH(QString, typed);
        QFETCH(int, selection);
        QTemporaryDir dir;
        auto w = Start(dir);
        QLineEdit* edit = w->PortCombo()->lineEdit();
        // Selecting everything and pressing Backspace empties the field first. The "emptied" row
        // depends on it, since typing an empty string sends no keys at all and the old entry would
        // simply stay.
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClicks(edit, typed);
        QCOMPARE(w->GetPortSelection(), selection);
        // What is written at the end is what was read.
        w->close();
        // The first line is the file name, empty here as none was loaded, and the port is the
        // index and not the number in the text: "COM 5" is saved as "Port=4". A text without an
        // entry is saved as "Port=-1", which a later start accepts.
        QCOMPARE(ReadFile(dir.filePath("update.cfg")), QByteArray("\r\nPort=") + QByteArray::number(selection) + "\r\n");
    }

    void browseLoadsTheExample()
    {
        QTemporaryDir dir;
        auto w = Start(dir);
        w->fileAnswers.push_back(ExampleFile());
        w->Button("browseButton")->click();

        QCOMPARE(w->fileDialogs, 1);
        QVERIFY(w->boxes.empty());
        QCOMPARE(w->FileEdit()->text(), ExampleFile());
        QCOMPARE(w->StatusEdit()->text(), kDefaultStatusText);
        QCOMPARE(w->RowCount(), 2);
        QCOMPARE(w->RowLabel(0)->text(), QStringLiteral("Appl 1: ID=1  Controller firmware"));
        QCOMPARE(w->RowLabel(1)->text(), QStringLiteral("Appl 2: ID=2  Display firmware"));
        for (const char* header : {"applicationHeader", "progressHeader", "statusHeader"})
            QVERIFY2(w->Get<QLabel>(header)->isVisible(), header);

        // Rows below the group box's recorded bottom, 25 pixels apart, in the
        // three columns under the headers.
        const QRect group = Template(*w, 7, 167, 318, 49);
        const int a = Template(*w, 13, 202, 64, 8).x() - group.x();
        const int p = Template(*w, 185, 202, 40, 8).x() - group.x();
        const int s = Template(*w, 260, 202, 33, 8).x() - group.x();
        for (int i = 0; i < 2; ++i) {
            const int y = group.height() + 25 * i;
            QCOMPARE(w->RowLabel(i)->geometry(), QRect(a, y, p - 10, 20));
            QCOMPARE(w->RowProgress(i)->geometry(), QRect(p, y, s - 10 - p, 20));
            QCOMPARE(w->RowPercent(i)->geometry(), QRect(s, y, group.width() - 10 - s, 20));
            QCOMPARE(w->RowLabel(i)->parentWidget(), w->InfoGroup());
            QCOMPARE(w->RowPercent(i)->text(), QStringLiteral("0%"));
            QCOMPARE(w->RowProgress(i)->value(), 0);
            QCOMPARE(w->RowProgress(i)->minimum(), 0);
            QCOMPARE(w->RowProgress(i)->maximum(), 100);
            QCOMPARE(w->RowLabel(i)->font().pointSizeF(), 8.5);
            QCOMPARE(w->RowPercent(i)->font().pointSizeF(), 8.5);
            QVERIFY(w->RowLabel(i)->isVisible());
        }
        QCOMPARE(w->InfoGroup()->height(), group.height() + 55);
        QCOMPARE(w->height(), Template(*w, 0, 0, 335, 232).height() + 50);

        // The file is closed again after the load.
        QVERIFY(!w->Logic().m_pFile);
    }

    void browseCancelledChangesNothing()
    {
        QTemporaryDir dir;
        auto w = Start(dir);
        // The first answer loads the example, the second is null and cancels the dialog.
        w->fileAnswers = {ExampleFile(), QString()};
        w->Button("browseButton")->click();
        QLabel* before = w->RowLabel(0);
        w->Button("browseButton")->click();
        QCOMPARE(w->fileDialogs, 2);
        // The same label object must still be there. Equal text alone would not tell an untouched
        // row from one that was removed and built again.
        QCOMPARE(w->RowLabel(0), before);
        QCOMPARE(w->RowCount(), 2);
        QCOMPARE(w->FileEdit()->text(), ExampleFile());
        QVERIFY(w->boxes.empty());
    }

    // Rebuilding with another count: the layout follows the new count alone.
    void rowsForEachCount_data()
    {
        QTest::addColumn<int>("targets");
        QTest::newRow("none") << 0;
        QTest::newRow("one") << 1;
        QTest::newRow("three") << 3;
        QTest::newRow("ten, all there are") << 10;
    }
    void rowsForEachCount()
    {
        QFETCH(int, targets);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("n.upd"));
        WriteFile(file, HeaderWithTargets(targets));
        auto w = Start(dir);
        LoadThroughOpen(*w, ExampleFile());
        QCOMPARE(w->RowCount(), 2);
        LoadThroughOpen(*w, file);

        QVERIFY(w->boxes.empty());
        QCOMPARE(w->RowCount(), targets);
        const QRect group = Template(*w, 7, 167, 318, 49);
        QCOMPARE(w->InfoGroup()->height(), group.height() + 25 * targets + 5);
        QCOMPARE(w->height(), Template(*w, 0, 0, 335, 232).height() + 25 * targets);
        for (const char* header : {"applicationHeader", "progressHeader", "statusHeader"})
            QCOMPARE(w->Get<QLabel>(header)->isVisible(), targets > 0);
        if (targets > 0) {
            const int last = targets - 1;
            QCOMPARE(w->RowProgress(last)->y(), group.height() + 25 * last);
            QCOMPARE(w->RowLabel(last)->text(), QStringLiteral("Appl %1: ID=%1  Target %1").arg(targets));
            // The last row ends 10 pixels above the grown box's bottom.
            QCOMPARE(w->InfoGroup()->height() - w->RowProgress(last)->geometry().bottom() - 1, 10);
        }
    }

    // Names from files written on Windows are often Latin-1.
    void applicationNamesInEitherEncoding_data()
    {
        QTest::addColumn<QByteArray>("name");
        // Both spellings must give the same label. In UTF-8 the byte e4 opens a three-byte
        // sequence, so followed by a plain "t" it is invalid, and that is what makes the second
        // name recognisable as Latin-1.
        QTest::newRow("UTF-8") << QByteArray("Steuerger\xc3\xa4t");
        QTest::newRow("Latin-1") << QByteArray("Steuerger\xe4t");
    }
    void applicationNamesInEitherEncoding()
    {
        QFETCH(QByteArray, name);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("names.upd"));
        WriteFile(file, "Firmwareupdate-Fileformat-V1.00\r\n01\r\n07 " + name + "\r\n00\r\n");
        auto w = Start(dir);
        LoadThroughOpen(*w, file);
        QCOMPARE(w->RowLabel(0)->text(), QStringLiteral("Appl 1: ID=7  Steuerger\u00e4t"));
    }

    // A name too long for its column ends in "..." at a whole character and
    // never runs under the bar; the tooltip holds all of it. Rows are centred
    // on their bars.
    void longNamesAreElidedWithTheWholeTextInTheTooltip()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("long.upd"));
        const QByteArray name = "Hauptsteuerger\xc3\xa4t mit sehr langem Namen f\xc3\xbcr die Anzeige";
        WriteFile(file, "Firmwareupdate-Fileformat-V1.00\r\n01\r\n07 " + name + "\r\n00\r\n");
        auto w = Start(dir);
        LoadThroughOpen(*w, file);
        const QString whole = QStringLiteral("Appl 1: ID=7  ") + QString::fromUtf8(name);
        QLabel* label = w->RowLabel(0);
        QCOMPARE(ShownInToolTip(label->toolTip()), whole);
        QVERIFY2(label->text().endsWith(QChar(0x2026)), qPrintable(label->text()));
        QVERIFY(whole.startsWith(label->text().chopped(1)));
        const int roomBeforeBar = w->RowProgress(0)->geometry().left() - 10 - label->geometry().left();
        QVERIFY(QFontMetrics(label->font()).horizontalAdvance(label->text()) <= roomBeforeBar);
        QCOMPARE(label->alignment(), Qt::AlignLeft | Qt::AlignVCenter);
        QCOMPARE(label->geometry().center().y(), w->RowProgress(0)->geometry().center().y());
        // The field shows the end of a long path, where the file's name is.
        QCOMPARE(w->FileEdit()->cursorPosition(), int(file.size()));
        QCOMPARE(ShownInToolTip(w->FileEdit()->toolTip()), file);
    }

    // A file's name and its descriptions are anyone's text: markup in them
    // is shown as the characters it is, in the tooltips too.
    void markupInAFileShowsAsText()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("<b>x<b>&amp;.upd"));
        WriteFile(file, "Firmwareupdate-Fileformat-V1.00\r\n01\r\n07 <img src=y>&amp;\r\n00\r\n");
        auto w = Start(dir);
        LoadThroughOpen(*w, file);
        QCOMPARE(ShownInToolTip(w->FileEdit()->toolTip()), file);
        QCOMPARE(ShownInToolTip(w->RowLabel(0)->toolTip()), QStringLiteral("Appl 1: ID=7  <img src=y>&amp;"));
    }

    // Opened with a file (a file manager's "Open with"), the dialog loads it
    // instead of the remembered one and keeps the remembered port.
    void startFileComesBeforeTheRememberedOne()
    {
        QTemporaryDir dir;
        WriteFile(dir.filePath(QStringLiteral("update.cfg")), "/nonexistent/old.upd\r\nPort=3\r\n");
        const std::string large = std::string(UPDATER_EXAMPLES_DIR) + "/large.upd";
        // Built directly and not through Start, which has no way to pass a start file. The window
        // is never shown here, as the load is complete when InitDialog returns.
        TestWindow w;
        w.InitDialog(ProgramDir(dir), large);
        QVERIFY(w.boxes.empty()); // the remembered file is not even tried
        QCOMPARE(w.FileEdit()->text(), QString::fromStdString(large));
        QCOMPARE(w.RowCount(), 4);
        QCOMPARE(w.GetPortSelection(), 3);
    }

    // A file name is bytes. One that is not UTF-8 shows as Latin-1, and as
    // long as the field still shows it, those very bytes are opened and
    // remembered; a name typed or chosen instead is taken as the user's text.
    void fileNameBytesSurviveTheField_data()
    {
        QTest::addColumn<QByteArray>("remembered"); // a file name in the temporary folder
        QTest::addColumn<QString>("action");        // "", "open", "type" or "browse"
        QTest::addColumn<QString>("entered");       // typed or chosen, in the temporary folder
        QTest::addColumn<QString>("shown");
        QTest::addColumn<int>("rows");              // which of the two files was loaded
        QTest::addColumn<QByteArray>("saved");      // the file name in update.cfg at the end

        // The same visible name exists as two different byte strings: one byte e9 here, two bytes
        // in the UTF-8 form below. The row count tells which file was really opened: 2 for the
        // Latin-1 name, 3 for the UTF-8 one and 1 for the name with the added "s".
        const QByteArray latin1 = "caf\xe9.upd";
        const QString cafe = QStringLiteral("caf\u00e9.upd");
        const QByteArray utf8 = cafe.toUtf8();
        QTest::newRow("remembered, loaded at the start") << latin1 << QString() << QString() << cafe << 2 << latin1;
        QTest::newRow("remembered, opened again") << latin1 << QStringLiteral("open") << QString() << cafe << 2 << latin1;
        QTest::newRow("remembered UTF-8 name") << utf8 << QStringLiteral("open") << QString() << cafe << 3 << utf8;
        // Typing cannot tell a shown Latin-1 name from the UTF-8 one it looks
        // like: the same text keeps the bytes it stood for.
        QTest::newRow("typed back to the text it showed")
            << latin1 << QStringLiteral("type") << cafe << cafe << 2 << latin1;
        QTest::newRow("typed over the remembered one") << latin1 << QStringLiteral("type")
            << QStringLiteral("caf\u00e9s.upd") << QStringLiteral("caf\u00e9s.upd") << 1
            << QStringLiteral("caf\u00e9s.upd").toUtf8();
        // The counterpart of the typed case: the chosen text equals the text on show, yet the
        // choice counts as new, so the UTF-8 file with 3 rows is loaded and its bytes are saved.
        QTest::newRow("chosen instead of the remembered one")
            << latin1 << QStringLiteral("browse") << cafe << cafe << 3 << utf8;
    }
    void fileNameBytesSurviveTheField()
    {
        QFETCH(QByteArray, remembered);
        QFETCH(QString, action);
        QFETCH(QString, entered);
        QFETCH(QString, shown);
        QFETCH(int, rows);
        QFETCH(QByteArray, saved);
        QTemporaryDir dir;
        const QByteArray folder = QByteArray::fromStdString(ProgramDir(dir));
        // Each spelling is a good update file with its own count.
        const QByteArray latin1Path = folder + "caf\xe9.upd";
        // Written by its bytes, because a QString path would be encoded as UTF-8 on the way to the
        // file system and would never produce the lone e9.
        WriteFileAtBytes(latin1Path, HeaderWithTargets(2));
        // The guard is declared after the folder, so it runs before the folder is removed, and it
        // does so on an early return from a failed check as well. It has to be a named variable;
        // an unnamed one would delete the file right here.
        const auto removeLatin1 = qScopeGuard([&] { ::unlink(latin1Path.constData()); }); // QDir cannot see it
        WriteFileAtBytes(folder + QStringLiteral("caf\u00e9.upd").toUtf8(), HeaderWithTargets(3));
        WriteFileAtBytes(folder + QStringLiteral("caf\u00e9s.upd").toUtf8(), HeaderWithTargets(1));

        auto w = Start(dir, folder + remembered + "\r\nPort=1\r\n");
        if (action == QLatin1String("open")) {
            w->Button("openButton")->click();
        } else if (action == QLatin1String("type")) {
            QLineEdit* edit = w->FileEdit();
            edit->setFocus();
            edit->selectAll();
            // insert() replaces the selected text, so the field goes straight from the old text to
            // the new one. In the "typed back" row both are the same, and the remembered bytes
            // must stay in force.
            edit->insert(dir.filePath(entered)); // as typed; keyClicks knows no 'é'
            w->Button("openButton")->click();
        } else if (action == QLatin1String("browse")) {
            w->fileAnswers.push_back(dir.filePath(entered));
            w->Button("browseButton")->click();
        }

        QStringList messages;
        for (const auto& box : w->boxes)
            messages << box.text;
        QCOMPARE(messages, QStringList());
        QCOMPARE(w->FileEdit()->text(), dir.filePath(shown));
        QCOMPARE(w->RowCount(), rows);
        w->Button("exitButton")->click();
        // Compared as raw bytes, since the Latin-1 name would not survive a round trip through a
        // QString read as UTF-8.
        QCOMPARE(ReadFile(dir.filePath(QStringLiteral("update.cfg"))), folder + saved + "\r\nPort=1\r\n");
    }

    // A failed load removes the rows and builds none; the window keeps the
    // height the rows gave it, the group box goes back to its recorded size.
    void failedLoadAfterAGoodOne_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content"); // null: no such file
        QTest::addColumn<QString>("message");    // %1: the path
        QTest::newRow("file gone") << QStringLiteral("gone.upd") << QByteArray()
                                   << QStringLiteral("Error: File '%1' not found.\n");
        QTest::newRow("no tag") << QStringLiteral("bad.upd") << QByteArray("Hello\r\n01\r\n")
                                << QStringLiteral("Error: wrong Fileformat in %1.\n");
        QTest::newRow("wrong version") << QStringLiteral("v2.upd") << QByteArray("Firmwareupdate-Fileformat-V2.00\r\n01\r\n")
                                       << QStringLiteral("Error: V2.00 is wrong Version of Updatefile\n%1.\nExpected V1.00 !");
        QTest::newRow("no name") << QString() << QByteArray() << QStringLiteral("No file name available, input filename !");
    }
    void failedLoadAfterAGoodOne()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(QString, message);
        QTemporaryDir dir;
        auto w = Start(dir);
        LoadThroughOpen(*w, ExampleFile());
        const int tallHeight = w->height();
        QCOMPARE(tallHeight, Template(*w, 0, 0, 335, 232).height() + 50);

        const QString path = name.isEmpty() ? QString() : dir.filePath(name);
        if (!content.isNull())
            WriteFile(path, content);
        LoadThroughOpen(*w, path);

        QCOMPARE(w->boxes.size(), size_t(1));
        QCOMPARE(w->boxes[0].text, message.contains(QLatin1String("%1")) ? message.arg(path) : message);
        QCOMPARE(w->RowCount(), 0);
        for (const char* header : {"applicationHeader", "progressHeader", "statusHeader"})
            QVERIFY2(w->Get<QLabel>(header)->isHidden(), header);
        QCOMPARE(w->InfoGroup()->size(), Template(*w, 7, 167, 318, 49).size());
        QCOMPARE(w->height(), tallHeight);
        QCOMPARE(w->StatusEdit()->text(), kDefaultStatusText);
    }

    // The line under the file name says who signed what was loaded, from
    // the store the test gives (never the user's key folders). A refusal is
    // shown there in red at the load, and "Update" then ends in a box with
    // the same reason before any port is opened: COM 1 stands for a device
    // that is not there, so an attempt to open it would end in the port's
    // box instead.
    void signerLineUnderTheFileName_data()
    {
        QTest::addColumn<bool>("trustedKey");
        QTest::addColumn<bool>("signature"); // example.upd.minisig beside the file
        QTest::addColumn<bool>("tampered");  // a byte of the data section changed after signing
        QTest::addColumn<QString>("line");   // empty: the refusal's message, as the core words it
        QTest::addColumn<QString>("name");   // the update file's
        const QString example = QStringLiteral("example.upd");
        QTest::newRow("signed by a trusted key") << true << true << false
            << QStringLiteral("Signed by 6B65ACFA90BDA6B0: Example firmware 1.0, approved QA 2026-12-10") << example;
        QTest::newRow("no keys, not signed") << false << false << false << QStringLiteral("Not signed") << example;
        QTest::newRow("changed after signing") << true << true << true << QString() << example;
        // The line is the file's and the signer's text, never markup, in its tooltip too.
        QTest::newRow("changed after signing, a name that looks like markup")
            << true << true << true << QString() << QStringLiteral("<b>example & <img src=x>.upd");
    }
    void signerLineUnderTheFileName()
    {
        QFETCH(bool, trustedKey);
        QFETCH(bool, signature);
        QFETCH(bool, tampered);
        QFETCH(QString, line);
        QFETCH(QString, name);
        QTemporaryDir dir;
        const QString file = dir.filePath(name);
        QByteArray bytes = ReadFile(ExampleFile());
        if (tampered)
            bytes[bytes.size() - 3] = char(bytes[bytes.size() - 3] ^ 1);
        WriteFile(file, bytes);
        if (signature)
            WriteFile(file + QStringLiteral(".minisig"), ReadFile(QStringLiteral(UPDATER_FIXTURES_DIR "/signature/example.upd.minisig")));
        auto keys = std::make_shared<TrustStore>();
        if (trustedKey)
            keys->AddKeyFile(UPDATER_FIXTURES_DIR "/signature/release.pub");
        qputenv("UPDATER_COM1", "/nonexistent/updater-test-com1");
        const auto unsetCom1 = qScopeGuard([] { qunsetenv("UPDATER_COM1"); });

        TestWindow w;
        w.Logic().m_trustStore = keys;
        w.InitDialog(ProgramDir(dir));
        w.show();
        QLabel* signer = w.Get<QLabel>("signerLine");
        QVERIFY(signer);
        QCOMPARE(signer->text(), QString());
        QCOMPARE(signer->textFormat(), Qt::PlainText);
        const QPalette plain = signer->palette();

        LoadThroughOpen(w, file);
        QVERIFY(w.boxes.empty());
        QCOMPARE(w.RowCount(), 2); // the header is read all the same
        QVERIFY(w.Logic().m_release);
        const SignatureVerdict& verdict = w.Logic().m_release->verdict;
        const bool refused = line.isEmpty();
        if (refused) {
            QCOMPARE(verdict.failure, SignatureFailure::SignatureInvalid);
            line = QString::fromStdString(verdict.message);
            QVERIFY2(line.contains(QLatin1String("does not match its signature")), qPrintable(line));
        }
        // A long line ends in "..." within the dialog; the whole of it is in the tooltip.
        QCOMPARE(ShownInToolTip(signer->toolTip()), line);
        const QFontMetrics metrics(signer->font());
        if (metrics.horizontalAdvance(line) <= signer->width()) {
            QCOMPARE(signer->text(), line);
        } else {
            QVERIFY2(signer->text().endsWith(QChar(0x2026)), qPrintable(signer->text()));
            QVERIFY(line.startsWith(signer->text().chopped(1)));
        }
        QVERIFY(metrics.horizontalAdvance(signer->text()) <= signer->width());
        QCOMPARE(signer->geometry(), Template(w, 13, 87, 306, 8));
        QCOMPARE(w.size(), Template(w, 0, 0, 335, 232).size() + QSize(0, 50));
        QCOMPARE(signer->palette().color(QPalette::WindowText) != plain.color(QPalette::WindowText), refused);

        w.Button("updateButton")->click();
        if (refused) {
            QCOMPARE(w.boxes.size(), size_t(1));
            QCOMPARE(w.boxes[0].text, line);
            QVERIFY(!w.boxes[0].busy);
            QCOMPARE(w.pumps, 0); // never busy: no port, no probe
            QCOMPARE(ShownInToolTip(signer->toolTip()), line);
            QVERIFY(!w.Logic().m_pFile);
        } else {
            // Past the check, the port's own refusal: the device is not there.
            QCOMPARE(w.boxes.size(), size_t(1));
            QVERIFY2(w.boxes[0].text.startsWith(QLatin1String("Error: COM1 in use or does not exist.")),
                     qPrintable(w.boxes[0].text));
        }

        // A file that cannot be read has no signer: the line empties, in plain colours.
        w.boxes.clear();
        LoadThroughOpen(w, dir.filePath(QStringLiteral("gone.upd")));
        QCOMPARE(w.boxes.size(), size_t(1));
        QCOMPARE(signer->text(), QString());
        QCOMPARE(signer->toolTip(), QString());
        QCOMPARE(signer->palette().color(QPalette::WindowText), plain.color(QPalette::WindowText));
    }

    // Exit and Enter take the typed name along; Escape and the close box end
    // with the name of the last exchange. The end runs once either way.
    void endingTheDialog_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("typedNameSaved");
        QTest::addColumn<int>("result");
        QTest::newRow("Exit") << QStringLiteral("exit") << true << int(QDialog::Accepted);
        QTest::newRow("Enter in the file field") << QStringLiteral("enter") << true << int(QDialog::Accepted);
        QTest::newRow("Enter in the port list") << QStringLiteral("enter-port") << true << int(QDialog::Accepted);
        QTest::newRow("Escape") << QStringLiteral("escape") << false << int(QDialog::Rejected);
        // Escape and the close box reject the dialog, so the name typed but never opened is
        // dropped and the loaded example's name is saved again.
        QTest::newRow("close box") << QStringLiteral("close") << false << int(QDialog::Rejected);
    }
    void endingTheDialog()
    {
        QFETCH(QString, how);
        QFETCH(bool, typedNameSaved);
        QFETCH(int, result);
        QTemporaryDir dir;
        const QString cfg = dir.filePath(QStringLiteral("update.cfg"));
        auto w = Start(dir, ExampleFile().toUtf8() + "\r\nPort=2\r\n");
        QCOMPARE(w->RowCount(), 2);
        QSignalSpy finished(w.get(), &QDialog::finished);

        QLineEdit* edit = w->FileEdit();
        edit->setFocus();
        // With the old text selected, the first key replaces it. The new name is never opened, so
        // it differs from the name last taken over by the dialog, which is what separates the two
        // kinds of ending.
        edit->selectAll();
        QTest::keyClicks(edit, QStringLiteral("typed.upd"));
        if (how == QLatin1String("exit"))
            QTest::mouseClick(w->Button("exitButton"), Qt::LeftButton);
        else if (how == QLatin1String("enter"))
            QTest::keyClick(edit, Qt::Key_Return);
        else if (how == QLatin1String("enter-port"))
            QTest::keyClick(w->PortCombo()->lineEdit(), Qt::Key_Return);
        else if (how == QLatin1String("escape"))
            QTest::keyClick(edit, Qt::Key_Escape);
        else
            QVERIFY(w->close());

        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toInt(), result);
        QVERIFY(!w->isVisible());
        // Ending the dialog also removes the rows, not just the window from the screen.
        QCOMPARE(w->RowCount(), 0);
        const QByteArray name = typedNameSaved ? QByteArray("typed.upd") : ExampleFile().toUtf8();
        QCOMPARE(ReadFile(cfg), name + "\r\nPort=2\r\n");

        // Once: further ways to end write nothing more.
        QVERIFY(QFile::remove(cfg));
        // The settings file was deleted just above, so a second write would bring it back and be
        // noticed. The same spy still counts, so a second finished signal would show as 2.
        w->close();
        w->reject();
        w->accept();
        QVERIFY(!QFile::exists(cfg));
        QCOMPARE(finished.count(), 1);
    }

    // The program's one modal run returns when the dialog ends, however it
    // ends, with the settings written.
    void modalRunEndsWithTheDialog_data()
    {
        QTest::addColumn<bool>("closeWindow");
        QTest::newRow("Exit pressed") << false;
        QTest::newRow("window closed") << true;
    }
    void modalRunEndsWithTheDialog()
    {
        QFETCH(bool, closeWindow);
        QTemporaryDir dir;
        TestWindow w;
        // Queued before the modal run starts, because RunModal returns only once the dialog has
        // ended; the timer fires inside its event loop. Without it the test would wait forever.
        QTimer::singleShot(0, &w, [&w, closeWindow] {
            if (closeWindow)
                w.close();
            else
                w.Button("exitButton")->click();
        });
        // RunModal gets the program folder itself, so no InitDialog call comes before it. With no
        // settings to start from, an empty name and port 0 are written.
        w.RunModal(ProgramDir(dir));
        QVERIFY(!w.isVisible());
        QCOMPARE(ReadFile(dir.filePath("update.cfg")), QByteArray("\r\nPort=0\r\n"));
    }

    // Busy mode leaves only "Cancel Update" alive, and nothing ends the dialog.
    void busyModeIsInert()
    {
        QTemporaryDir dir;
        const QString cfg = dir.filePath(QStringLiteral("update.cfg"));
        auto w = Start(dir);
        LoadThroughOpen(*w, ExampleFile());
        // Puts the dialog into busy mode directly, without running an update, so the test needs no
        // device. The example is loaded first because its two rows must survive everything tried
        // below.
        w->Logic().SetIdle(false);

        QPushButton* update = w->Button("updateButton");
        QCOMPARE(update->text(), QStringLiteral("Cancel Update"));
        QVERIFY(update->isEnabled());
        for (const char* name : {"exitButton", "browseButton", "openButton"})
            QVERIFY2(!w->Button(name)->isEnabled(), name);
        QVERIFY(!w->PortCombo()->isEnabled());
        QVERIFY(!w->FileEdit()->isEnabled());
        QVERIFY(w->StatusEdit()->isEnabled());
        QVERIFY(!w->AboutAction()->isEnabled());

        QSignalSpy finished(w.get(), &QDialog::finished);
        // Keys, the close box, the direct calls and the About action are all tried, since each is
        // a separate way to end the dialog or open another window. None may hide it, emit finished
        // or write the settings.
        QTest::keyClick(w.get(), Qt::Key_Escape);
        QTest::keyClick(w.get(), Qt::Key_Return);
        QVERIFY(!w->close());
        w->reject();
        w->accept();
        w->done(QDialog::Accepted);
        QTest::keyClick(w.get(), Qt::Key_F1);
        w->AboutAction()->trigger();
        QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, QPoint(5, 5), w->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(w.get(), &menuEvent); // would block in a menu if it opened one
        QVERIFY(w->isVisible());
        QCOMPARE(finished.count(), 0);
        QCOMPARE(w->aboutBoxes, 0);
        QVERIFY(!QFile::exists(cfg));
        QCOMPARE(w->RowCount(), 2);

        // Still false after Escape and Return, so neither key cancels the update; only the click
        // on the button that follows does.
        QVERIFY(!w->Logic().m_bCancel);
        QTest::mouseClick(update, Qt::LeftButton);
        QVERIFY(w->Logic().m_bCancel);

        // Going back to idle must undo the lock completely, which the About call at the end
        // confirms by being counted this time.
        w->Logic().SetIdle(true);
        QCOMPARE(update->text(), QStringLiteral("Update"));
        for (const char* name : {"exitButton", "browseButton", "openButton"})
            QVERIFY2(w->Button(name)->isEnabled(), name);
        QVERIFY(w->PortCombo()->isEnabled());
        QVERIFY(w->FileEdit()->isEnabled());
        w->AboutAction()->trigger();
        QCOMPARE(w->aboutBoxes, 1);
    }

    void aboutItemInTheContextMenu()
    {
        QTemporaryDir dir;
        auto w = Start(dir);
        QCOMPARE(w->AboutAction()->text(), QStringLiteral("Inf&o über Firmware Updater..."));
        QStringList items;
        // A context menu is a popup and not a modal window, so OnNextModal would not find it. The
        // timer is queued before the event is sent, because the menu holds up sendEvent until it
        // is closed.
        QTimer::singleShot(0, qApp, [&items] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu)
                return;
            for (QAction* action : menu->actions())
                items << action->text();
            // Triggers the entry as a click would, then closes the menu so that sendEvent can
            // return. Without a menu the lambda leaves early, `items` stays empty and the
            // comparison fails.
            menu->actions().constFirst()->trigger();
            menu->close();
        });
        QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, QPoint(5, 5), w->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(w.get(), &menuEvent);
        QCOMPARE(items, QStringList{QStringLiteral("Inf&o über Firmware Updater...")});
        QCOMPARE(w->aboutBoxes, 1);
    }

    // The real boxes, as a user gets them.
    void messageBoxIsAModalWarningWithOk()
    {
        QTemporaryDir dir;
        // The real window class, because TestWindow would only record the message and show no box.
        UpdaterWindow w;
        w.InitDialog(ProgramDir(dir));
        w.show();
        QString title, text;
        // -1 is no icon value, so a box that was never seen cannot pass the icon check by chance.
        int icon = -1;
        QMessageBox::StandardButtons buttons;
        bool modal = false;
        OnNextModal([&](QWidget* modalWidget) {
            auto* box = qobject_cast<QMessageBox*>(modalWidget);
            if (!box)
                return;
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            buttons = box->standardButtons();
            modal = box->isModal();
            // This click lets the blocked MessageBox call below return, so the properties have to
            // be read before it; afterwards the box may be gone.
            box->button(QMessageBox::Ok)->click();
        });
        w.MessageBox("Error: File '/tmp/x <b>.upd' not found.\n");
        QCOMPARE(title, QStringLiteral("ui_dialog_test"));
        QCOMPARE(title, UpdaterWindow::MessageBoxCaption());
        QCOMPARE(text, QStringLiteral("Error: File '/tmp/x <b>.upd' not found.\n"));
        QCOMPARE(icon, int(QMessageBox::Warning));
        QCOMPARE(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QVERIFY(modal);
    }

    void fileDialogOpensInTheChosenFilesFolder()
    {
        auto dialog = UpdaterWindow::MakeFileDialog(nullptr, ExampleFile());
        QCOMPARE(dialog->directory().absolutePath(), QFileInfo(ExampleFile()).absolutePath());
        // A folder that is gone leaves the dialog where it would start anyway.
        auto fallback = UpdaterWindow::MakeFileDialog(nullptr, QStringLiteral("/nonexistent/dir/x.upd"));
        // Only the missing folder is ruled out. Where the dialog starts instead depends on the
        // machine, so no fixed folder can be expected.
        QVERIFY(fallback->directory().absolutePath() != QStringLiteral("/nonexistent/dir"));
    }

    void fileDialogOffersUpdateFiles()
    {
        auto dialog = UpdaterWindow::MakeFileDialog(nullptr);
        QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptOpen);
        QCOMPARE(dialog->fileMode(), QFileDialog::ExistingFile);
        // The extra parentheses are needed because the comma inside the braces would otherwise
        // split the list into two macro arguments.
        QCOMPARE(dialog->nameFilters(), (QStringList{"Updatefiles (*.upd)", "All Files (*)"}));
        QCOMPARE(dialog->selectedNameFilter(), QStringLiteral("Updatefiles (*.upd)"));
        QCOMPARE(dialog->defaultSuffix(), QStringLiteral("upd"));
    }

    // Browse through the real file dialog: the chosen path lands in the
    // field and its header is loaded.
    void browseThroughTheRealFileDialog()
    {
        QTemporaryDir dir;
        UpdaterWindow w;
        w.InitDialog(ProgramDir(dir));
        w.show();
        bool sawDialog = false;
        OnNextModal([&](QWidget* modalWidget) {
            auto* dialog = qobject_cast<QFileDialog*>(modalWidget);
            if (!dialog)
                return;
            sawDialog = true;
            dialog->selectFile(ExampleFile());
            // QFileDialog declares accept() protected, while QDialog has it public. The cast only
            // gets past the access check; the call is virtual and still runs the file dialog's own
            // version, which takes over the selected file.
            static_cast<QDialog*>(dialog)->accept(); // as the Open button does
        });
        w.findChild<QPushButton*>("browseButton")->click();
        QVERIFY(sawDialog);
        QCOMPARE(w.findChild<QLineEdit*>("fileNameEdit")->text(), ExampleFile());
        // The row widgets are numbered from 1, so finding the first bar shows that the header was
        // loaded and not only the path entered.
        QVERIFY(w.findChild<QProgressBar*>("targetProgress1"));
    }

    void aboutBox()
    {
        AboutDialog about;
        QCOMPARE(about.windowTitle(), QStringLiteral("Info über Firmware Updater"));
        QCOMPARE(about.findChild<QLabel*>("aboutVersion")->text(), QStringLiteral("Firmware Updater Version 1.0"));
        QVERIFY(!about.findChild<QLabel*>("aboutSecondLine")->text().isEmpty());
        const QPixmap icon = about.findChild<QLabel*>("aboutIcon")->pixmap();
        QVERIFY(!icon.isNull());
        QCOMPARE(icon.size(), QSize(32, 32));
        auto* ok = about.findChild<QPushButton*>("aboutOk");
        QCOMPARE(ok->text(), QStringLiteral("OK"));
        QVERIFY(ok->isDefault());

        // Opened from the main dialog, modal, and closed with OK.
        QTemporaryDir dir;
        // The first half inspects a box that is never shown; from here on the box is opened
        // through the real window's action, to check the connection between the two.
        UpdaterWindow w;
        w.InitDialog(ProgramDir(dir));
        w.show();
        QString opened;
        OnNextModal([&](QWidget* modalWidget) {
            auto* box = qobject_cast<AboutDialog*>(modalWidget);
            if (!box)
                return;
            opened = box->windowTitle();
            box->findChild<QPushButton*>("aboutOk")->click();
        });
        // Blocks until the queued lambda presses OK. If some other window had come up, `opened`
        // would still be empty.
        w.AboutAction()->trigger();
        QCOMPARE(opened, QStringLiteral("Info über Firmware Updater"));
    }
};

// Supplies main() with a QApplication, which the widgets need. As the class with Q_OBJECT is
// declared in a .cpp, its generated code has to be included below, after the class definition.
QTEST_MAIN(DialogTest)
#include "DialogTest.moc"
