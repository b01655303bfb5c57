#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// A program under test run as a user would: its own process, standard input
// from /dev/null, standard output and standard error captured through pipes.
// The destructor kills and reaps a child that is still running, so no test
// leaves processes behind.
class ChildProcess {
public:
    using Env = std::map<std::string, std::string>;

    // Starts argv[0] with the arguments; `env` is added to this process's
    // environment; the descriptors in `closed` (0 to 2) start closed in the
    // child, as a careless caller might leave them. Throws std::runtime_error
    // when it cannot start.
    explicit ChildProcess(const std::vector<std::string>& argv, const Env& env = {},
                          const std::vector<int>& closed = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return m_pid; }
    void Signal(int signal);

    // Like a reader that went away (`| head`): the pipe's read end is closed,
    // so the child's next write there fails.
    void CloseStdoutReader();
    void CloseStderrReader();
    // Like a reader that stopped reading: standard error is no longer
    // collected and its pipe is full, so the child's next write there blocks.
    void StallStderr();

    // Collects output until `done()` holds or `timeout` passes; true when it held.
    bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout);
    bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout);

    // Collects all output and waits for the exit: the exit status, 128 + n for
    // a death by signal n, or nothing when `timeout` passed first (the child
    // is then killed).
    std::optional<int> Wait(std::chrono::milliseconds timeout);

    const std::string& Out() const { return m_out; }
    const std::string& Err() const { return m_err; }

private:
    void Collect(int timeoutMs); // one poll round over the open pipes
    bool Reap(bool block);

    pid_t m_pid = -1;
    int m_outFd = -1;
    int m_errFd = -1;
    int m_stalledErrFd = -1;
    std::string m_out;
    std::string m_err;
    std::optional<int> m_status;
};

// The result of a program run to its end.
struct RunResult {
    std::optional<int> status; // nothing: it did not end in time
    std::string out;
    std::string err;
};
RunResult Run(const std::vector<std::string>& argv, const ChildProcess::Env& env = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(60));
