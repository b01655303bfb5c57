#pragma once

#include "ChildProcess.h"
#include "support/TempDir.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

// The programs under test, built by this tree (paths from the build).
inline const std::string kCli = UPDATER_CLI_PATH;
inline const std::string kSim = UPDATER_SIM_PATH;
inline const std::string kExampleFile = std::string(UPDATER_EXAMPLES_DIR) + "/example.upd";
inline const std::string kLargeFile = std::string(UPDATER_EXAMPLES_DIR) + "/large.upd";

// Runs updater-cli with `args`.
inline RunResult Cli(std::vector<std::string> args, const ChildProcess::Env& env = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
    args.insert(args.begin(), kCli);
    return Run(args, env, timeout);
}

// Runs updater-cli with every file it writes limited to `blocks` blocks of 512
// bytes (the shell's ulimit -f) and SIGXFSZ ignored, so a write past the limit
// fails with EFBIG as a write to a full disk fails with ENOSPC.
inline RunResult CliWithFileSizeLimit(unsigned blocks, std::vector<std::string> args)
{
    args.insert(args.begin(), {"/bin/sh", "-c", "ulimit -f " + std::to_string(blocks) + " && trap '' XFSZ && exec \"$0\" \"$@\"", kCli});
    return Run(args);
}

inline bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// How many times `part` occurs in `text`.
inline size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

inline std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A log's records, one JSON object a line.
inline std::vector<nlohmann::json> LogLines(const std::string& path)
{
    std::vector<nlohmann::json> lines;
    std::istringstream in(ReadWholeFile(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// updater-sim as a child process on a fresh pseudo-terminal, storing what it
// receives in a folder of its own. Stopped and reaped when the object goes.
class SimChild {
public:
    explicit SimChild(const std::vector<std::string>& options = {})
        : m_child(Args(options, m_dir.Path() + "out"))
    {
        if (!m_child.WaitForStdout("\n", std::chrono::seconds(10)))
            throw std::runtime_error("updater-sim printed no path: " + m_child.Err());
        m_path = m_child.Out().substr(0, m_child.Out().find('\n'));
    }
    ~SimChild()
    {
        m_child.Signal(SIGCONT);
        m_child.Signal(SIGTERM);
        m_child.Wait(std::chrono::seconds(10));
    }

    const std::string& Path() const { return m_path; }
    // Waits for the simulator to end by itself (CMD_FINISH); its exit status.
    std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        return m_child.Wait(timeout);
    }
    // Stops the simulator, so it writes what it received.
    void Stop()
    {
        m_child.Signal(SIGCONT);
        m_child.Signal(SIGTERM);
        m_child.Wait(std::chrono::seconds(10));
    }
    // SIGSTOP: a device switched off, its line still there; SIGCONT: back on.
    void Signal(int signal) { m_child.Signal(signal); }
    const std::string& Summary() const { return m_child.Err(); }
    // What the simulator stored: "block00-id01.bin", "received.bin".
    std::string Stored(const std::string& name) const { return ReadWholeFile(m_dir.Path() + "out/" + name); }
    std::string OutDir() const { return m_dir.Path() + "out/"; }

private:
    static std::vector<std::string> Args(const std::vector<std::string>& options, const std::string& out)
    {
        std::vector<std::string> args{kSim, "--out", out, "--timeout", "60"};
        args.insert(args.end(), options.begin(), options.end());
        return args;
    }

    TempDir m_dir;
    ChildProcess m_child;
    std::string m_path;
};
