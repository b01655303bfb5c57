// What the whole-program benchmarks share: child processes (updater-sim,
// updater-cli), pipes to read them, and the machine's load beside a figure.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

double LoadAverage();

// "1,2,4" -> {1, 2, 4}; `what` is thrown when an item is not a whole number
// from `least` to `most`.
std::vector<unsigned> ParseList(const std::string& text, unsigned least, unsigned most, const std::string& what);

// Standard input from /dev/null; `err` < 0 sends standard error there too.
pid_t Spawn(const std::vector<std::string>& argv, int out, int err = -1);

struct Pipe {
    int read = -1, write = -1;
    Pipe();
    ~Pipe();
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    void CloseRead();
    void CloseWrite();
};

// Reads `fd` until end of file or until `stop` says enough; false at `end`.
bool ReadUntil(int fd, std::string& text, Clock::time_point end, bool (*stop)(const std::string&));

struct Reaped {
    int status = -1; // exit status; -1 when a signal ended it
    double cpuSeconds = 0;
    double userSeconds = 0, systemSeconds = 0;
    long contextSwitches = 0; // voluntary ones are mostly waits for a reply
};

// From wait4()'s status and usage.
Reaped FromWait(int raw, const rusage& usage);

struct CliRun {
    Reaped reaped;
    std::string out, err;
    double wallSeconds = 0;
};

// A pseudo-terminal's size in characters.
struct TerminalSize {
    unsigned short columns = 0, lines = 0;
};

// Runs a program (updater-cli) to its end with both outputs read as they
// come, so neither pipe fills; meanwhile `sample` is called with its pid
// every 200 ms. With `terminal`, standard error is a pseudo-terminal of that
// size instead of a pipe, so a live display is drawn there (into `err`).
CliRun RunCli(const std::vector<std::string>& argv, const std::function<void(pid_t)>& sample = {},
              std::optional<TerminalSize> terminal = std::nullopt);

// updater-sim on its own pseudo-terminal, paced like the line, taking `file`
// with exact framing; `extra` adds options (e.g. --latency MS).
class SimDevice {
public:
    SimDevice(const std::string& sim, const std::string& file, const std::vector<std::string>& extra = {});
    ~SimDevice() { Stop(); }
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    const std::string& Path() const { return m_path; }
    pid_t Pid() const { return m_pid; }
    // Waits for it to end by itself (CMD_FINISH came), then stops it.
    Reaped Reap();

private:
    void Stop();

    Pipe m_out; // open until reaped: it may still write
    pid_t m_pid = -1;
    std::string m_path;
};

} // namespace bench
