#pragma once

// Keys Debian's minisign makes for the tests (MINISIGN_PATH, empty when it
// is not installed), and minisign itself for signing and checking.

#include "cli/ChildProcess.h"
#include "support/TempDir.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

inline bool HaveMinisign()
{
    return !std::string(MINISIGN_PATH).empty();
}

inline RunResult Minisign(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{MINISIGN_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, {}, std::chrono::seconds(30));
}

// Two key pairs without passwords, "release" and "other", made once per
// test program; removed at exit.
struct MinisignKeys {
    TempDir dir;
    MinisignKeys()
    {
        for (const char* name : {"release", "other"}) {
            const RunResult r = Minisign({"-G", "-W", "-p", Pub(name), "-s", Secret(name)});
            if (r.status != 0)
                throw std::runtime_error("minisign -G failed: " + r.err);
        }
    }
    std::string Pub(const std::string& name) const { return dir.Path() + name + ".pub"; }
    std::string Secret(const std::string& name) const { return dir.Path() + name + ".key"; }
    // The id minisign wrote into the public key's comment.
    std::string Id(const std::string& name) const
    {
        std::ifstream in(Pub(name), std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        const std::string tag = "minisign public key ";
        const size_t at = text.find(tag) + tag.size();
        return text.substr(at, text.find('\n') - at);
    }

    static MinisignKeys& Shared()
    {
        static MinisignKeys keys;
        return keys;
    }
};
