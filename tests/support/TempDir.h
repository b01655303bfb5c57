#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

// A fresh directory under the system's temporary folder, removed with all it
// holds when the object goes. Path() ends with the platform's separator.
class TempDir {
public:
    TempDir()
    {
        // create_directory reports an existing folder, so a name taken by
        // another test process is never shared: draw again.
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        std::random_device seed;
        std::mt19937_64 random(seed());
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::filesystem::path dir = base / ("updater-test-" + RandomName(random));
            std::error_code ec;
            if (std::filesystem::create_directory(dir, ec)) {
                std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::replace, ec);
                m_path = (dir / "").string();
                return;
            }
        }
        throw std::runtime_error("cannot make a temporary folder in " + base.string());
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }

    // Writes `bytes` unchanged (binary) to Path() + name; returns the full path.
    std::string Write(const std::string& name, const std::string& bytes) const
    {
        const std::string path = m_path + name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out)
            throw std::runtime_error("cannot write " + path);
        return path;
    }

    // The whole content of Path() + name, or empty when it cannot be read.
    std::string Read(const std::string& name) const
    {
        std::ifstream in(m_path + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    static std::string RandomName(std::mt19937_64& random)
    {
        static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
        std::string name(12, ' ');
        for (char& c : name)
            c = kLetters[pick(random)];
        return name;
    }

    std::string m_path;
};
