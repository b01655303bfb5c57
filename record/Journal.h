#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The journal: the local log every record is appended to first, shared by
// every updater-cli process that names it. Each platform implements it in
// its own file (JournalPosix.cpp, JournalWin32.cpp); error texts are ready
// to be shown as they are.

// Appends `line` (which ends with its line end) to the log at `path`, created
// when missing, in one write to a file opened for appending and locked
// against the other writers of updater-cli, so processes sharing a log never
// interleave. A record goes in whole or not at all: when the write is cut
// short (a full disk, a file-size limit), the file is cut back to where it
// was, and a line left unfinished by an earlier crash is ended first, so no
// record is ever glued to half of another. Only a regular file (or none yet)
// is written. False with `error` set on failure; the error says when part of
// the line could not be taken out again.
// `written`, when given, is set to the file the line went into, and how long
// it was after the line.
struct FileIdentity {
    uint64_t volume = 0, file = 0; // device and inode; volume serial and file index on Windows
    uint64_t end = 0;              // the file's length after the line; no part of its identity
    bool SameFile(const FileIdentity& other) const { return volume == other.volume && file == other.file; }
};
bool AppendLine(const std::string& path, std::string_view line, std::string& error, FileIdentity* written = nullptr);

// The name the file `id` has now, for a log that may have been renamed while
// a run wrote to it (a rotation): `path` while it still names that file,
// else the file of `path`'s folder that is it; empty when it is neither
// (moved elsewhere, or removed) or no longer holds what was written (cut
// shorter than id.end: a copy-and-truncate rotation, or a new file that was
// given the removed one's number).
std::string CurrentNameOf(const std::string& path, const FileIdentity& id);

// The files a run's records went into, each a place numbered as first
// written: a log renamed while the run goes on (a rotation) leaves them in
// more than one. Used under the journal's lock.
class LogPlaces {
public:
    size_t Of(const FileIdentity& id)
    {
        // The same file grown since is the same place; cut back (or made
        // anew under the same number) it holds the lines before no more.
        for (size_t k = m_files.size(); k-- > 0;)
            if (m_files[k].SameFile(id)) {
                if (id.end <= m_files[k].end)
                    break;
                m_files[k].end = id.end;
                return k;
            }
        m_files.push_back(id);
        return m_files.size() - 1;
    }
    // Each place's name now (CurrentNameOf).
    std::vector<std::string> NamesNow(const std::string& path) const
    {
        std::vector<std::string> names;
        for (const auto& id : m_files)
            names.push_back(CurrentNameOf(path, id));
        return names;
    }

private:
    std::vector<FileIdentity> m_files;
};

// Room for one record (more than a record of ten targets with long texts).
inline constexpr uint64_t kLogRecordRoom = 4096;

// Whether a record could be appended to the log at `path` now: it can be
// opened (created when missing) as AppendLine opens it, it is a regular
// file, and kLogRecordRoom more bytes fit on its disk and under the
// process's file-size limit. Nothing is added to the file. False with
// `error` set as AppendLine would set it.
bool CheckLogRoom(const std::string& path, std::string& error);
