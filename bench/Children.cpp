/*
 * Starts the benchmarks' child processes, collects their output and turns their wait status into
 * figures. Spawn starts each child on descriptors the caller supplies, mostly the write end of a
 * Pipe. The parent must then close its own copy of that end, or reading never reaches end of file.
 * RunCli reads a program to its end and reaps it, while SimDevice keeps a device running until
 * Reap or Stop. Both RunCli and Reap report through FromWait.
 */
#include "bench/Children.h"

#include "transfer/Protocol.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/ioctl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace bench {

// The first field of /proc/loadavg is the one-minute average; where it can't be read, the result
// stays 0.
double LoadAverage()
{
    std::ifstream load("/proc/loadavg");
    double one = 0;
    load >> one;
    return one;
}

std::vector<unsigned> ParseList(const std::string& text, unsigned least, unsigned most, const std::string& what)
{
    std::vector<unsigned> list;
    size_t at = 0;
    // `<=` gives the end of the text one more turn, so "1," yields an empty last item and throws,
    // as does an empty text. "1,2" ends normally: `at` goes 0, 2, 4, past the size of 3.
    while (at <= text.size()) {
        const size_t end = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, end - at);
        char* stop = nullptr;
        const unsigned long v = std::strtoul(item.c_str(), &stop, 10);
        // The range is checked on the unsigned long, before the cast below could cut a large value
        // down to one that looks valid.
        if (item.empty() || *stop != '\0' || v < least || v > most)
            throw std::invalid_argument(what);
        list.push_back(static_cast<unsigned>(v));
        at = end + 1;
    }
    return list;
}

// argv[0] must be there and be a path, as PATH is not searched. The caller has to wait for the
// returned pid.
pid_t Spawn(const std::vector<std::string>& argv, int out, int err)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The duplicate loses close-on-exec, so a pipe end made with O_CLOEXEC reaches the child only
    // under its standard number.
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    if (err >= 0)
        posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, hence `rc` and not errno.
    if (rc != 0)
        throw std::runtime_error(argv[0] + ": " + std::strerror(rc));
    return pid;
}

Pipe::Pipe()
{
    int fds[2];
    // Close-on-exec keeps these ends out of other children; one holding a write end would delay
    // end of file for the reader.
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    read = fds[0];
    write = fds[1];
}

Pipe::~Pipe()
{
    CloseRead();
    CloseWrite();
}

void Pipe::CloseRead()
{
    if (read >= 0)
        close(read);
    // -1 makes a later close, such as the destructor's, do nothing instead of closing a descriptor
    // that has since reused the number.
    read = -1;
}

void Pipe::CloseWrite()
{
    if (write >= 0)
        close(write);
    write = -1;
}

// True also means end of file with `stop` still unsatisfied, so a caller that needs the text
// complete must check it again. What was read before a false stays in `text`.
bool ReadUntil(int fd, std::string& text, Clock::time_point end, bool (*stop)(const std::string&))
{
    while (!stop(text)) {
        // Worked out anew each turn, so `end` bounds the whole wait however often a few bytes
        // arrive.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd pfd{fd, POLLIN, 0};
        if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0)
            return false;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

namespace {

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

} // namespace

Reaped FromWait(int raw, const rusage& usage)
{
    Reaped r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.userSeconds = Seconds(usage.ru_utime);
    r.systemSeconds = Seconds(usage.ru_stime);
    r.cpuSeconds = r.userSeconds + r.systemSeconds;
    r.contextSwitches = usage.ru_nvcsw + usage.ru_nivcsw;
    return r;
}

namespace {

// The master of a new pseudo-terminal of `size`, and its slave's path.
int OpenTerminal(TerminalSize size, std::string& slave)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || !ptsname(master))
        throw std::runtime_error(std::string("pseudo-terminal: ") + std::strerror(errno));
    slave = ptsname(master);
    winsize ws{};
    ws.ws_col = size.columns;
    ws.ws_row = size.lines;
    ioctl(master, TIOCSWINSZ, &ws);
    return master;
}

} // namespace

CliRun RunCli(const std::vector<std::string>& argv, const std::function<void(pid_t)>& sample,
              std::optional<TerminalSize> terminal)
{
    Pipe out, err;
    // Without a terminal the child's standard error is the pipe; with one, `slave` is replaced
    // below and the `err` pipe carries nothing.
    int master = -1, slave = err.write;
    if (terminal) {
        std::string path;
        master = OpenTerminal(*terminal, path);
        slave = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0)
            throw std::runtime_error(path + ": " + std::strerror(errno));
    }
    CliRun run;
    const auto started = Clock::now();
    const pid_t pid = Spawn(argv, out.write, slave);
    out.CloseWrite();
    err.CloseWrite();
    if (terminal)
        close(slave); // the child's copy stays: its end reads as EIO here
    std::string* texts[] = {&run.out, &run.err};
    int fds[] = {out.read, terminal ? master : err.read};
    while (fds[0] >= 0 || fds[1] >= 0) {
        // A finished stream has -1 here, which poll ignores, leaving its revents 0.
        pollfd pfds[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        // Called once a turn, so output brings calls sooner than the 200 ms timeout. The child is
        // not yet reaped, so its pid can't have passed to another process.
        if (sample)
            sample(pid);
        if (poll(pfds, 2, 200) < 0 && errno != EINTR)
            break;
        for (int k = 0; k < 2; ++k) {
            // A hang-up is read too: output may still be waiting ahead of the end of file.
            if (fds[k] < 0 || !(pfds[k].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[k], buffer, sizeof buffer);
            if (n > 0)
                texts[k]->append(buffer, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                fds[k] = -1;
        }
    }
    if (master >= 0)
        close(master);
    int raw = 0;
    rusage usage{};
    // wait4 gives the usage of this child alone. The wall time is taken after it, so it includes
    // the child's exit.
    wait4(pid, &raw, 0, &usage);
    run.wallSeconds = std::chrono::duration<double>(Clock::now() - started).count();
    run.reaped = FromWait(raw, usage);
    return run;
}

SimDevice::SimDevice(const std::string& sim, const std::string& file, const std::vector<std::string>& extra)
{
    // --file: exact framing. --timeout: it goes away by itself if we do.
    std::vector<std::string> argv{sim, "--baud", std::to_string(UPDATE_BAUD_RATE)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"--file", file, "--quiet", "--timeout", "300"});
    m_pid = Spawn(argv, m_out.write);
    m_out.CloseWrite();
    std::string line;
    if (!ReadUntil(m_out.read, line, Clock::now() + std::chrono::seconds(10),
                   [](const std::string& t) { return t.find('\n') != std::string::npos; })
        || line.find('\n') == std::string::npos) {
        Stop(); // no destructor runs for a constructor that throws
        throw std::runtime_error("updater-sim printed no path line");
    }
    m_path = line.substr(0, line.find('\n'));
}

Reaped SimDevice::Reap()
{
    const auto end = Clock::now() + std::chrono::seconds(10);
    int raw = 0;
    rusage usage{};
    // WNOHANG returns 0 while the child still runs. After 10 s it is sent SIGTERM, and the
    // blocking wait4 collects its status.
    while (wait4(m_pid, &raw, WNOHANG, &usage) == 0) {
        if (Clock::now() > end) {
            kill(m_pid, SIGTERM);
            wait4(m_pid, &raw, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Keeps the destructor's Stop from signalling a pid already reaped. Reap is for one call only,
    // since wait4 on -1 would take any child.
    m_pid = -1;
    return FromWait(raw, usage);
}

void SimDevice::Stop()
{
    // The guard matters: kill with -1 would signal every process this user may signal.
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
    m_pid = -1;
}

} // namespace bench
