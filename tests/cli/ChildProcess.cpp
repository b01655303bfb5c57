/*
 * Runs a program with its standard output and error on pipes and gathers what it writes while a
 * test waits. The constructor starts the child; the wait methods then loop over Collect, which
 * moves bytes from the pipes into m_out and m_err, and Reap, which stores the exit status once.
 * Nothing is read between waits, so a child that fills a pipe blocks until the next one. A
 * descriptor of -1 marks a pipe that is no longer read, and once m_status is set the process id
 * may belong to another process.
 */
#include "ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so 0.3 ms left gives 1 and poll still waits instead of spinning. Past the end it
// gives 0, as a negative timeout would make poll wait for ever.
int MsLeft(Clock::time_point end)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Env& env, const std::vector<int>& closed)
{
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        throw std::runtime_error("pipe2 failed");
    }

    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!env.count(entry.substr(0, entry.find('='))))
            envStrings.push_back(entry);
    }
    for (const auto& [name, value] : env)
        envStrings.push_back(name + "=" + value);
    // The pointers refer into the strings, so they are taken only once each vector is complete;
    // growing it could move the strings.
    std::vector<char*> envp, args;
    for (auto& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argCopy = argv;
    for (auto& s : argCopy)
        args.push_back(s.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // File actions run in the order added, so these closes come last and can undo the redirections
    // above.
    for (int fd : closed)
        posix_spawn_file_actions_addclose(&actions, fd);
    // The child starts with default signal handling whatever the test runner set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    const int rc = posix_spawn(&m_pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // While this process holds a write end, reading never reports the end of output and Wait would
    // run into its timeout.
    close(out[1]);
    close(err[1]);
    // posix_spawn returns the error number. The destructor does not run when the constructor
    // throws, so the read ends are closed here.
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    m_outFd = out[0];
    m_errFd = err[0];
}

ChildProcess::~ChildProcess()
{
    if (!m_status && m_pid > 0) {
        kill(m_pid, SIGKILL);
        Reap(true);
    }
    if (m_outFd >= 0)
        close(m_outFd);
    if (m_errFd >= 0)
        close(m_errFd);
    if (m_stalledErrFd >= 0)
        close(m_stalledErrFd);
}

void ChildProcess::CloseStdoutReader()
{
    if (m_outFd >= 0)
        close(m_outFd);
    m_outFd = -1;
}

void ChildProcess::CloseStderrReader()
{
    if (m_errFd >= 0)
        close(m_errFd);
    m_errFd = -1;
}

void ChildProcess::StallStderr()
{
    if (m_errFd < 0)
        return;
    // Fill the pipe through a second write end, so the child's next write blocks.
    const std::string self = "/proc/self/fd/" + std::to_string(m_errFd);
    // Opening through /proc gives a separate file description, so O_NONBLOCK ends the loop below
    // on a full pipe without making the child's own writes non-blocking.
    const int writer = open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0)
        throw std::runtime_error("cannot open the pipe for writing");
    const std::string filler(4096, '.');
    while (write(writer, filler.data(), filler.size()) > 0) {
    }
    close(writer);
    // The read end stays open but out of Collect's reach: closing it would make the child's write
    // fail instead of block. Wait then no longer waits for this pipe to end.
    m_stalledErrFd = m_errFd;
    m_errFd = -1;
}

void ChildProcess::Signal(int signal)
{
    if (!m_status)
        kill(m_pid, signal);
}

void ChildProcess::Collect(int timeoutMs)
{
    pollfd fds[2];
    int n = 0;
    int* owners[2];
    std::string* sinks[2];
    if (m_outFd >= 0) {
        fds[n] = {m_outFd, POLLIN, 0};
        owners[n] = &m_outFd;
        sinks[n++] = &m_out;
    }
    if (m_errFd >= 0) {
        fds[n] = {m_errFd, POLLIN, 0};
        owners[n] = &m_errFd;
        sinks[n++] = &m_err;
    }
    if (n == 0) {
        // Both pipes are closed; only the exit is left to wait for.
        if (timeoutMs > 0)
            usleep(static_cast<useconds_t>(std::min(timeoutMs, 10)) * 1000);
        return;
    }
    if (poll(fds, static_cast<nfds_t>(n), timeoutMs) <= 0)
        return;
    for (int i = 0; i < n; ++i) {
        // A hang-up can come with data still in the pipe, so the pipe is closed only when read
        // returns 0 or a real error.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char buf[4096];
        const ssize_t got = read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
            sinks[i]->append(buf, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            close(*owners[i]);
            *owners[i] = -1;
        }
    }
}

bool ChildProcess::Reap(bool block)
{
    if (m_status)
        return true;
    int status = 0;
    const pid_t r = waitpid(m_pid, &status, block ? 0 : WNOHANG);
    if (r != m_pid)
        return false;
    // A signal is reported as a shell does: SIGKILL, 9, gives 137.
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

bool ChildProcess::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto end = Clock::now() + timeout;
    while (!done()) {
        // With both pipes closed and the child gone nothing more can arrive, so done() is asked a
        // last time.
        if (Clock::now() >= end || (m_outFd < 0 && m_errFd < 0 && Reap(false)))
            return done();
        Collect(std::min(MsLeft(end), 50));
    }
    return true;
}

bool ChildProcess::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout)
{
    return WaitUntil([&] { return m_out.find(text) != std::string::npos; }, timeout);
}

bool ChildProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout)
{
    return WaitUntil([&] { return m_err.find(text) != std::string::npos; }, timeout);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout)
{
    const auto end = Clock::now() + timeout;
    // Exit alone is not enough, as output may still be in the pipes; reading goes on until both
    // are closed.
    while (m_outFd >= 0 || m_errFd >= 0 || !Reap(false)) {
        if (Clock::now() >= end) {
            kill(m_pid, SIGKILL);
            Reap(true);
            return std::nullopt;
        }
        Collect(std::min(MsLeft(end), 50));
    }
    return m_status;
}

RunResult Run(const std::vector<std::string>& argv, const ChildProcess::Env& env, std::chrono::milliseconds timeout)
{
    ChildProcess child(argv, env);
    RunResult r;
    // After a timeout the status is empty, but the output gathered so far is still returned.
    r.status = child.Wait(timeout);
    r.out = child.Out();
    r.err = child.Err();
    return r;
}
