#pragma once

#include "signature/Minisign.h"
#include "signature/SignatureFailure.h"

#include <string>
#include <string_view>
#include <vector>

// The public keys whose signatures a release may carry: read from the key
// folders of the system and of the user, from key files given by name
// (--trusted-key), or from text (the page's trusted-keys file beside it).
// Whatever cannot be read or parsed is kept as a problem naming its file:
// a broken key file never silently shrinks the store (a store that held
// only that key would otherwise turn the policy off). Release.h refuses
// every file while any problem is there.
//
// A key file holds one or more minisign public keys one after another (a
// file minisign -G wrote, or several of them joined). In a folder, every
// entry whose name does not begin with '.' is a key file; anything else
// there (a folder, a FIFO) is a problem.
//
// Built once, then only read: one store may serve several transfers at once.
struct TrustedKey {
    PublicKey key;
    std::string file; // where it came from
};

struct KeyProblem {
    SignatureFailure kind = SignatureFailure::None; // KeyUnreadable, KeyMalformed or KeyConflict
    std::string message;                            // names the file or folder and what is wrong
};

class TrustStore {
public:
    // The keys in a key file's text; `source` names it in messages.
    void AddKeys(std::string_view text, const std::string& source);
    // A key file given by name: a missing one is a problem too.
    void AddKeyFile(const std::string& path);
    // Every key file in `folder`; a folder that does not exist adds nothing.
    void AddKeyFolder(const std::string& folder);
    // A key file its owner could not read (the page's failed download of
    // trusted-keys): a problem, `reason` saying why.
    void AddUnreadable(const std::string& source, const std::string& reason);

    // No key and no problem: nothing to check against. Release.h allows
    // unsigned files then, unless a signature is required.
    bool Empty() const { return m_keys.empty() && m_problems.empty(); }
    const std::vector<TrustedKey>& Keys() const { return m_keys; }
    const std::vector<KeyProblem>& Problems() const { return m_problems; }
    // The folders looked in, for a message that says where keys go.
    const std::vector<std::string>& Folders() const { return m_folders; }
    // The key with this id, or null.
    const TrustedKey* Find(const KeyId& id) const;

private:
    void AddProblem(SignatureFailure kind, std::string message);

    std::vector<TrustedKey> m_keys;
    std::vector<KeyProblem> m_problems;
    std::vector<std::string> m_folders;
};

// The key folders, the system's first, each ending with a separator. One
// implementation per platform (TrustStorePosix.cpp, TrustStoreWin32.cpp,
// TrustStoreWeb.cpp).
// Linux: /etc/firmware-updater/trusted-keys/, then trusted-keys/ in the
//   user's folder: $XDG_CONFIG_HOME/firmware-updater/ (when absolute),
//   otherwise ~/.config/firmware-updater/.
// Windows: %ProgramData%\firmware-updater\trusted-keys\, then
//   %APPDATA%\firmware-updater\trusted-keys\.
// The page: none (page.js fetches the site's trusted-keys file: AddKeys).
std::vector<std::string> TrustedKeyFolders();

// The store of a desktop front end: the folders of TrustedKeyFolders, then
// each file given by name, in order.
TrustStore LoadTrustStore(const std::vector<std::string>& keyFiles);

// What a folder holds, for AddKeyFolder (platform files).
struct FolderListing {
    enum class Result { Listed, Missing, Unreadable };
    Result result = Result::Missing;
    std::vector<std::string> paths; // full paths, sorted by name, no "." or ".."
    std::string reason;             // the system's words when Unreadable
};
FolderListing ListFolder(const std::string& folder);
