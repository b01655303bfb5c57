#pragma once

#include "ui/UpdaterWindow.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>

#include <deque>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// The main dialog with its modal boxes replaced: message boxes are recorded
// (with what the window showed at that moment), the file dialog answers from
// a queue, the about box only counts.
class TestWindow : public UpdaterWindow {
public:
    struct Box {
        QString text;
        QString status;      // the status line while the box was up
        QString updateText;  // the Update button's text then
        bool busy = false;
    };

    std::vector<Box> boxes;
    std::deque<QString> fileAnswers; // a null string cancels the dialog
    int fileDialogs = 0;
    int aboutBoxes = 0;
    int pumps = 0;
    std::vector<QStringList> rowTexts; // every text each row was given, in order
    // Runs before each pump's dispatch, with the pump's number (1 for the first).
    std::function<void(int)> beforePump;

    template <typename T>
    T* Get(const char* name) const
    {
        return findChild<T*>(QString::fromLatin1(name));
    }
    QPushButton* Button(const char* name) const { return Get<QPushButton>(name); }
    QLineEdit* FileEdit() const { return Get<QLineEdit>("fileNameEdit"); }
    QLineEdit* StatusEdit() const { return Get<QLineEdit>("statusEdit"); }
    QComboBox* PortCombo() const { return Get<QComboBox>("portCombo"); }
    QGroupBox* InfoGroup() const { return Get<QGroupBox>("infoGroup"); }

    int RowCount() const
    {
        int n = 0;
        while (findChild<QProgressBar*>(QStringLiteral("targetProgress%1").arg(n)))
            ++n;
        return n;
    }
    QLabel* RowLabel(int i) const { return findChild<QLabel*>(QStringLiteral("targetLabel%1").arg(i)); }
    QLabel* RowPercent(int i) const { return findChild<QLabel*>(QStringLiteral("targetPercent%1").arg(i)); }
    QProgressBar* RowProgress(int i) const { return findChild<QProgressBar*>(QStringLiteral("targetProgress%1").arg(i)); }

    void PumpMessages() override
    {
        ++pumps;
        if (beforePump)
            beforePump(pumps);
        UpdaterWindow::PumpMessages();
    }

    void CreateTargetRows(const std::vector<std::string>& descriptions) override
    {
        UpdaterWindow::CreateTargetRows(descriptions);
        rowTexts.assign(descriptions.size(), QStringList{QStringLiteral("0%")});
    }
    void SetRowText(int row, const std::string& text) override
    {
        UpdaterWindow::SetRowText(row, text);
        if (row >= 0 && row < static_cast<int>(rowTexts.size()))
            rowTexts[static_cast<size_t>(row)] << QString::fromStdString(text);
    }

protected:
    void ShowMessageBox(const QString& text) override
    {
        boxes.push_back({text, StatusEdit()->text(), Button("updateButton")->text(), IsBusy()});
    }
    std::optional<QString> RunFileDialog() override
    {
        ++fileDialogs;
        if (fileAnswers.empty())
            return std::nullopt;
        const QString answer = fileAnswers.front();
        fileAnswers.pop_front();
        if (answer.isNull())
            return std::nullopt;
        return answer;
    }
    void RunAboutBox() override { ++aboutBoxes; }
};

inline const QString kDefaultStatusText = QString::fromUtf8(kDefaultStatus);

inline QString ExampleFile()
{
    return QStringLiteral(UPDATER_EXAMPLES_DIR "/example.upd");
}

// The program's directory of a test: a temporary folder, ending with '/'.
inline std::string ProgramDir(const QTemporaryDir& dir)
{
    return QDir(dir.path()).absolutePath().toStdString() + "/";
}

inline void WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    file.write(bytes);
}

inline QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Writes `bytes` to the file whose name is exactly `path`'s bytes, which
// need not be valid UTF-8 (QFile cannot reach such names).
inline void WriteFileAtBytes(const QByteArray& path, const QByteArray& bytes)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.constData(), static_cast<size_t>(bytes.size())) != bytes.size())
        qFatal("cannot write %s", path.constData());
    ::close(fd);
}

inline bool IsFifo(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// A FIFO at `path`. With `waiting` not null, those bytes wait in it and a
// writer holds it open, so a reader that opens it gets them. Otherwise
// nothing is ever written to it; a writer stands by that opens it and leaves
// at once, so that a reader's blocking open returns (to an empty FIFO)
// instead of hanging the test.
class Fifo {
public:
    Fifo(const QString& path, const QByteArray& waiting) : m_name(QFile::encodeName(path))
    {
        if (::mkfifo(m_name.constData(), 0644) != 0)
            qFatal("mkfifo %s", m_name.constData());
        if (waiting.isNull()) {
            m_passerBy = std::thread([name = m_name] {
                const int fd = ::open(name.constData(), O_WRONLY | O_CLOEXEC);
                if (fd >= 0)
                    ::close(fd);
            });
            return;
        }
        m_fd = ::open(m_name.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (m_fd < 0 || ::write(m_fd, waiting.constData(), static_cast<size_t>(waiting.size())) != waiting.size())
            qFatal("cannot fill %s", m_name.constData());
    }
    ~Fifo()
    {
        if (m_passerBy.joinable()) {
            // Lets the writer's open return if no reader ever came.
            const int fd = ::open(m_name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            m_passerBy.join();
            if (fd >= 0)
                ::close(fd);
        }
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;

    // What still waits in the FIFO (taken out); null when nothing was put in.
    QByteArray Drain() const
    {
        if (m_fd < 0)
            return {};
        QByteArray out("");
        char buffer[256];
        ssize_t n = 0;
        while ((n = ::read(m_fd, buffer, sizeof buffer)) > 0)
            out.append(buffer, n);
        return out;
    }

private:
    QByteArray m_name;
    int m_fd = -1;
    std::thread m_passerBy;
};
