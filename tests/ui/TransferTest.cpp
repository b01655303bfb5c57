// Whole transfers from the dialog against the simulated device on a
// pseudo-terminal, chosen as "COM 1" through UPDATER_COM1.
#include "signature/TrustStore.h"
#include "sim/Simulator.h"
#include "support/Bytes.h"
#include "transfer/Protocol.h"

#include "TestWindow.h"

#include <QDir>
#include <QFile>
#include <QMouseEvent>
#include <QPainter>
#include <QtTest>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <set>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

// Set UPDATER_SCREENSHOT_DIR to have the dialog's pictures written there
// (scripts/screenshots.sh renews the README's). The offscreen platform has no
// window manager, so a plain title bar with the window's icon and title is
// drawn around the dialog, as a desktop would frame it.
bool Screenshots() { return !qgetenv("UPDATER_SCREENSHOT_DIR").isEmpty(); }

void Screenshot(QWidget& window, const char* name)
{
    if (!Screenshots())
        return;
    const QString path =
        QDir(QString::fromLocal8Bit(qgetenv("UPDATER_SCREENSHOT_DIR"))).filePath(QString::fromLatin1(name));
    const QPixmap inside = window.grab();
    constexpr int kBorder = 1, kTitle = 28;
    QPixmap framed(inside.width() + 2 * kBorder, inside.height() + kTitle + kBorder);
    framed.fill(QColor(0x3c, 0x3f, 0x41));
    QPainter painter(&framed);
    painter.drawPixmap(8, (kTitle - 16) / 2, window.windowIcon().pixmap(16, 16));
    painter.setPen(Qt::white);
    QFont font = window.font();
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(QRect(0, 0, framed.width(), kTitle), Qt::AlignCenter, window.windowTitle());
    painter.drawPixmap(kBorder, kTitle, inside);
    painter.end();
    if (!framed.save(path))
        qWarning("cannot write %s", qPrintable(path));
}

// The example as a signed release (its signature beside it) where the
// pictures show it: in a folder whose name says nothing about the machine
// they were made on; the test's own folder otherwise.
QString ShownSignedExample(const QTemporaryDir& dir)
{
    const QString folder = Screenshots() ? QStringLiteral("/tmp/firmware") : dir.path();
    QDir().mkpath(folder);
    const QString file = QDir(folder).filePath(QStringLiteral("example.upd"));
    for (const auto& [from, to] : {std::pair{ExampleFile(), file},
                                   std::pair{QStringLiteral(UPDATER_FIXTURES_DIR "/signature/example.upd.minisig"),
                                             file + QStringLiteral(".minisig")}}) {
        QFile::remove(to);
        QFile::copy(from, to);
    }
    return file;
}

// The store of the key that signed the fixtures, so that no test reads the
// key folders of whoever runs it.
std::shared_ptr<const TrustStore> FixtureKeys()
{
    auto keys = std::make_shared<TrustStore>();
    keys->AddKeyFile(UPDATER_FIXTURES_DIR "/signature/release.pub");
    return keys;
}

// A click that arrives the way a user's does: queued, and dispatched by
// whoever pumps the events next.
void PostClick(QWidget* button)
{
    const QPointF local = QRectF(button->rect()).center();
    const QPointF global = button->mapToGlobal(local);
    QCoreApplication::postEvent(button, new QMouseEvent(QEvent::MouseButtonPress, local, global, Qt::LeftButton,
                                                        Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(button, new QMouseEvent(QEvent::MouseButtonRelease, local, global, Qt::LeftButton,
                                                        Qt::NoButton, Qt::NoModifier));
}

void PostKey(QWidget* target, Qt::Key key)
{
    QCoreApplication::postEvent(target, new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier));
    QCoreApplication::postEvent(target, new QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier));
}

// What the window showed at one pump.
struct Seen {
    QString status;
    QString updateText;
    bool othersEnabled = false; // any of Exit, Browse, Open, port, file field
    bool aboutEnabled = false;
};

Seen Look(TestWindow& w)
{
    Seen seen;
    seen.status = w.StatusEdit()->text();
    seen.updateText = w.Button("updateButton")->text();
    seen.othersEnabled = w.Button("exitButton")->isEnabled() || w.Button("browseButton")->isEnabled()
                         || w.Button("openButton")->isEnabled() || w.PortCombo()->isEnabled()
                         || w.FileEdit()->isEnabled();
    seen.aboutEnabled = w.AboutAction()->isEnabled();
    return seen;
}

// Another program with the port open, as `sleep` (with the lock our open
// takes, or without): what the doctor names in the dialog's box.
class PortHolder {
public:
    PortHolder(const std::string& path, bool lock)
    {
        m_pid = fork();
        if (m_pid == 0) {
            const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
            if (fd < 0 || (lock && flock(fd, LOCK_EX | LOCK_NB) != 0))
                _exit(127);
            execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~PortHolder()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    // True once the port is open (and locked) in `sleep`.
    bool Ready() const
    {
        for (int i = 0; i < 1000; ++i) {
            std::ifstream comm("/proc/" + std::to_string(m_pid) + "/comm");
            std::string name;
            if (std::getline(comm, name) && name == "sleep")
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string Pid() const { return std::to_string(m_pid); }

private:
    pid_t m_pid = -1;
};

} // namespace

class TransferTest : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { qunsetenv("UPDATER_COM1"); }

    void wholeTransferOfTheExample()
    {
        sim::PtyOptions options;
        options.onAfterMs = 300; // the user switching the device on
        sim::PtySimulator device(options);
        std::string error;
        QVERIFY2(device.Start(&error), error.c_str());
        qputenv("UPDATER_COM1", QByteArray::fromStdString(device.SlavePath()));

        QTemporaryDir dir;
        const QString cfg = dir.filePath(QStringLiteral("update.cfg"));
        TestWindow w;
        w.Logic().m_trustStore = FixtureKeys();
        w.InitDialog(ProgramDir(dir));
        w.show();
        const QString example = ShownSignedExample(dir);
        w.FileEdit()->setText(example);
        w.Button("openButton")->click();
        QCOMPARE(w.RowCount(), 2);
        QCOMPARE(w.Get<QLabel>("signerLine")->text(),
                 QStringLiteral("Signed by 6B65ACFA90BDA6B0: Example firmware 1.0, approved QA 2026-12-10"));
        Screenshot(w, "updater-idle.png");

        std::vector<Seen> seen;
        bool closed = true;
        QSignalSpy finished(&w, &QDialog::finished);
        w.beforePump = [&](int pump) {
            seen.push_back(Look(w));
            if (pump == 2) {
                // None of these may end the dialog while it is busy.
                PostKey(&w, Qt::Key_Escape);
                PostKey(&w, Qt::Key_Return);
                closed = w.close();
            }
        };
        QTest::mouseClick(w.Button("updateButton"), Qt::LeftButton); // returns when the transfer has ended

        // Busy while it ran: "Cancel Update" and nothing else to press.
        QVERIFY(!seen.empty());
        std::set<QString> statuses;
        for (const Seen& s : seen) {
            QCOMPARE(s.updateText, QStringLiteral("Cancel Update"));
            QVERIFY(!s.othersEnabled);
            QVERIFY(!s.aboutEnabled);
            statuses.insert(s.status);
        }
        QCOMPARE(statuses, (std::set<QString>{QStringLiteral("Connect device, switch device off then on"),
                                              QStringLiteral("running update")}));
        QVERIFY(!closed);
        QCOMPARE(finished.count(), 0);
        QVERIFY(w.isVisible());

        // The final message, shown while the transfer was still busy.
        QCOMPARE(w.boxes.size(), size_t(1));
        QCOMPARE(w.boxes[0].text, QStringLiteral("2 of 2 Targets updated successfully."));
        QCOMPARE(w.boxes[0].status, QStringLiteral("running update"));
        QCOMPARE(w.boxes[0].updateText, QStringLiteral("Cancel Update"));
        QVERIFY(w.boxes[0].busy);

        // Idle again, the outcome in the status line and the rows.
        QCOMPARE(w.StatusEdit()->text(), QStringLiteral("2 of 2 Targets updated successfully."));
        QCOMPARE(w.Button("updateButton")->text(), QStringLiteral("Update"));
        QVERIFY(!w.IsBusy());
        QVERIFY(w.Button("exitButton")->isEnabled());
        QVERIFY(w.FileEdit()->isEnabled());
        // Each row showed the share acknowledged before each record: block 2
        // had 3 of its 7 bytes acknowledged before its second record.
        QCOMPARE(w.rowTexts.size(), size_t(2));
        QCOMPARE(w.rowTexts[0], (QStringList{"0%", "0%", "100%"}));
        QCOMPARE(w.rowTexts[1], (QStringList{"0%", "0%", "42%", "100%"}));
        QCOMPARE(w.RowPercent(0)->text(), QStringLiteral("100%"));
        QCOMPARE(w.RowPercent(1)->text(), QStringLiteral("100%"));
        QCOMPARE(w.RowProgress(0)->value(), 100); // a finished row's bar is full, one record or many
        QCOMPARE(w.RowProgress(1)->value(), 100);
        QVERIFY(!w.Logic().Port().IsOpen());
        QVERIFY(!w.Logic().m_pFile);
        Screenshot(w, "updater-done.png");

        // What reached the device.
        QVERIFY(device.WaitUntilDone(std::chrono::seconds(10)));
        const sim::Session session = device.Results();
        QVERIFY(session.finished);
        QCOMPARE(session.targets.size(), size_t(2));
        QCOMPARE(session.targets[0].id, uint8_t(1));
        QVERIFY(session.targets[0].AcceptedBytes() == Bytes({0x00, 0x08, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}));
        QCOMPARE(session.targets[1].id, uint8_t(2));
        QVERIFY(session.targets[1].AcceptedBytes() == Bytes({0x00, 0x01, 0xAA, 0x00, 0x02, 0xBB, 0xCC}));

        // Nothing was written while busy; Exit writes the settings.
        QVERIFY(!QFile::exists(cfg));
        QTest::mouseClick(w.Button("exitButton"), Qt::LeftButton);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(ReadFile(cfg), example.toUtf8() + "\r\nPort=0\r\n");
    }

    void cancelDuringTheSyncPhase()
    {
        sim::PtyOptions options;
        options.onAfterMs = 600000; // never switched on within the test
        sim::PtySimulator device(options);
        std::string error;
        QVERIFY2(device.Start(&error), error.c_str());
        qputenv("UPDATER_COM1", QByteArray::fromStdString(device.SlavePath()));

        QTemporaryDir dir;
        TestWindow w;
        w.InitDialog(ProgramDir(dir));
        w.show();
        w.FileEdit()->setText(ExampleFile());

        constexpr int kCancelAt = 5;
        std::set<QString> statuses;
        w.beforePump = [&](int pump) {
            statuses.insert(w.StatusEdit()->text());
            if (pump == kCancelAt)
                PostClick(w.Button("updateButton")); // "Cancel Update"
            if (pump == kCancelAt + 200)
                w.Logic().m_bCancel = true; // the click was lost: end the endless sync, and fail below
        };
        QTest::mouseClick(w.Button("updateButton"), Qt::LeftButton);

        // The break is taken at the pump that delivered the click.
        QCOMPARE(w.pumps, kCancelAt);
        // Joined, so that a failure shows what else the status line said.
        QCOMPARE(QStringList(statuses.begin(), statuses.end()).join(" | "),
                 QStringLiteral("Connect device, switch device off then on"));
        QVERIFY(w.boxes.empty());
        QCOMPARE(w.StatusEdit()->text(), QStringLiteral("Update Cancelled - User Break"));
        QCOMPARE(w.Button("updateButton")->text(), QStringLiteral("Update"));
        QVERIFY(!w.IsBusy());
        QVERIFY(w.Button("browseButton")->isEnabled());
        QVERIFY(w.PortCombo()->isEnabled());
        QVERIFY(w.AboutAction()->isEnabled());
        QVERIFY(!w.Logic().Port().IsOpen());
        QVERIFY(!w.Logic().m_pFile);
        QCOMPARE(w.RowPercent(0)->text(), QStringLiteral("0%"));

        // Only probes went out: no start, no finish.
        device.Stop();
        const sim::Session session = device.Results();
        QVERIFY(!session.received.empty());
        QVERIFY(std::all_of(session.received.begin(), session.received.end(),
                            [](uint8_t b) { return b == CMD_SYNC; }));
        QVERIFY(!session.finished);
    }

    // With no device behind "COM 1" the open fails with the port's name.
    void portThatCannotBeOpened()
    {
        qputenv("UPDATER_COM1", "/nonexistent/tty-for-test");
        QTemporaryDir dir;
        TestWindow w;
        w.InitDialog(ProgramDir(dir));
        w.show();
        w.FileEdit()->setText(ExampleFile());
        QTest::mouseClick(w.Button("updateButton"), Qt::LeftButton);
        QCOMPARE(w.boxes.size(), size_t(1));
        // The box's own words, then why and what to do.
        QVERIFY2(w.boxes[0].text.startsWith(QStringLiteral("Error: COM1 in use or does not exist.\n")),
                 qPrintable(w.boxes[0].text));
        QVERIFY2(w.boxes[0].text.contains(QStringLiteral("No such file or directory: check the port name")),
                 qPrintable(w.boxes[0].text));
        // Then, on a line of its own, the doctor's finding for the port.
        QCOMPARE(w.boxes[0].text.section(QLatin1Char('\n'), -1),
                 QStringLiteral("COM1: /nonexistent/tty-for-test: No such file or "
                                "directory: plug the adapter in or switch the device on, and check the name "
                                "(updater-cli ports lists the ports present)."));
        QVERIFY(!w.boxes[0].busy);
        QCOMPARE(w.pumps, 0);
        QCOMPARE(w.StatusEdit()->text(), kDefaultStatusText);
        QCOMPARE(w.Button("updateButton")->text(), QStringLiteral("Update"));
        QCOMPARE(w.RowCount(), 2);
    }

    // A port another program holds, and a device that does not answer the
    // start: the box's own text, then the doctor's first finding for the
    // port in one sentence; nothing more when the doctor finds nothing.
    void doctorsFindingAfterTheBox_data()
    {
        QTest::addColumn<bool>("deviceAnswersStart");
        QTest::addColumn<int>("holder"); // 0 none, 1 without a lock, 2 with the lock
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("finding"); // {PORT} and {PID} stand for the pty and the holder

        QTest::newRow("busy") << true << 2 << QStringLiteral("Error: COM1 in use or does not exist.\n")
                              << QStringLiteral("COM1 ({PORT}): held by sleep (pid {PID}), with a lock: close that "
                                                "program, or end it.");
        QTest::newRow("silent, read elsewhere")
            << false << 1 << QStringLiteral("Failed: Target is not responding.")
            << QStringLiteral("COM1 ({PORT}): also open in sleep (pid {PID}), without a lock: it would take part "
                              "of the device's replies; close that program, or end it.");
        QTest::newRow("silent, nothing found")
            << false << 0 << QStringLiteral("Failed: Target is not responding.") << QString();
    }
    void doctorsFindingAfterTheBox()
    {
        QFETCH(bool, deviceAnswersStart);
        QFETCH(int, holder);
        QFETCH(QString, message);
        QFETCH(QString, finding);

        // Who holds which port is looked at once a second for all who ask
        // (PortAccess.h): the row before's holder, on a pty of the same
        // number, is not this row's.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        sim::PtyOptions options;
        if (!deviceAnswersStart)
            options.device.faults.push_back(*sim::ParseFault("start=silent"));
        sim::PtySimulator device(options);
        std::string error;
        QVERIFY2(device.Start(&error), error.c_str());
        qputenv("UPDATER_COM1", QByteArray::fromStdString(device.SlavePath()));
        std::optional<PortHolder> other;
        if (holder > 0) {
            other.emplace(device.SlavePath(), holder == 2);
            QVERIFY(other->Ready());
        }

        QTemporaryDir dir;
        TestWindow w;
        w.InitDialog(ProgramDir(dir));
        w.show();
        w.FileEdit()->setText(ExampleFile());
        QTest::mouseClick(w.Button("updateButton"), Qt::LeftButton);

        QCOMPARE(w.boxes.size(), size_t(1));
        const QString text = w.boxes[0].text;
        QVERIFY2(text.startsWith(message), qPrintable(text));
        if (finding.isEmpty()) {
            QCOMPARE(text, message);
        } else {
            finding.replace(QStringLiteral("{PORT}"), QString::fromStdString(device.SlavePath()));
            finding.replace(QStringLiteral("{PID}"), other ? QString::fromStdString(other->Pid()) : QString());
            QVERIFY2(text.endsWith(QLatin1Char('\n') + finding), qPrintable(text));
            // The port's own advice, when the box has one, stays before it.
            QCOMPARE(text.count(QLatin1Char('\n')), message.endsWith(QLatin1Char('\n')) ? 2 : 1);
        }
        // The status line keeps the ending's own words.
        if (!deviceAnswersStart)
            QCOMPARE(w.StatusEdit()->text(), message);
        QVERIFY(!w.Logic().Port().IsOpen());
    }
};

QTEST_MAIN(TransferTest)
#include "TransferTest.moc"
