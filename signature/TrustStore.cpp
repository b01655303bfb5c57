/*
 * Gathers public keys from folders, named files and ready text, and finds them by key id. Text
 * from each of these sources ends up in AddKeys, which parses it and appends the keys whose id is
 * new. A failure does not stop the loading: it goes on the problem list and the next source is
 * tried. The first key stored under an id stays, so the order of the sources decides which file a
 * key is attributed to.
 */
#include "signature/TrustStore.h"
#include "signature/Words.h"

#include "updatefile/FileAccess.h"

#include <algorithm>

namespace {

// The part of a path after its last separator (either kind: the page's and
// Windows' names as well as POSIX ones).
std::string_view BaseName(std::string_view path)
{
    const size_t slash = path.find_last_of("/\\");
    // Without a separator the whole path is the name; "keys/.gitkeep" gives ".gitkeep".
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

} // namespace

void TrustStore::AddProblem(SignatureFailure kind, std::string message)
{
    m_problems.push_back({kind, std::move(message)});
}

void TrustStore::AddKeys(std::string_view text, const std::string& source)
{
    const Parsed<std::vector<PublicKey>> parsed = ParsePublicKeys(text);
    // A file counts as a whole: if parsing fails, none of its keys is added.
    if (!parsed.value) {
        AddProblem(SignatureFailure::KeyMalformed,
                   Words({"the trusted key file '", source, "' is not a minisign public key: ", parsed.fault}));
        return;
    }
    for (const PublicKey& key : *parsed.value) {
        // Find also sees keys added earlier in this loop, so a repeated id within one file is
        // caught as well.
        if (const TrustedKey* known = Find(key.id)) {
            // The same key twice (a copy in the user's folder) is harmless;
            // two keys under one id leave no way to tell which is meant.
            if (known->key.key != key.key)
                AddProblem(SignatureFailure::KeyConflict,
                           Words({"the trusted key files '", known->file, "' and '", source,
                                  "' hold different keys with the key id ", KeyIdText(key.id)}));
            continue;
        }
        // Appending can move the list in memory, which invalidates pointers Find returned earlier.
        m_keys.push_back({key, source});
    }
}

void TrustStore::AddKeyFile(const std::string& path)
{
    const BoundedRead read = ReadBoundedFile(path, kKeyFileLimit);
    switch (read.result) {
    case BoundedRead::Result::Read:
        AddKeys(read.bytes, path);
        break;
    case BoundedRead::Result::Missing:
        AddProblem(SignatureFailure::KeyUnreadable, Words({"the trusted key file '", path, "' does not exist"}));
        break;
    case BoundedRead::Result::Unreadable:
        AddProblem(SignatureFailure::KeyUnreadable,
                   Words({"the trusted key file '", path, "' cannot be read as a regular file"}));
        break;
    case BoundedRead::Result::TooLarge:
        // Filed as malformed, not unreadable: the size alone shows that it is no key file.
        AddProblem(SignatureFailure::KeyMalformed,
                   Words({"the trusted key file '", path, "' is larger than a public key file can be (over ",
                          std::to_string(kKeyFileLimit), " bytes)"}));
        break;
    }
}

void TrustStore::AddKeyFolder(const std::string& folder)
{
    // Recorded before the listing, so a folder that does not exist yet is still named when
    // CheckSignature says where keys go.
    m_folders.push_back(folder);
    const FolderListing listing = ListFolder(folder);
    switch (listing.result) {
    case FolderListing::Result::Missing:
        return;
    case FolderListing::Result::Unreadable:
        AddProblem(SignatureFailure::KeyUnreadable,
                   Words({"the trusted key folder '", folder, "' cannot be read: ", listing.reason}));
        return;
    case FolderListing::Result::Listed:
        break;
    }
    for (const std::string& path : listing.paths) {
        // Hidden names are an editor's or a tool's files (a swap file, .gitkeep).
        if (BaseName(path).starts_with("."))
            continue;
        // An entry removed since the listing is recorded as a problem, like a named file that is
        // missing.
        AddKeyFile(path);
    }
}

void TrustStore::AddUnreadable(const std::string& source, const std::string& reason)
{
    AddProblem(SignatureFailure::KeyUnreadable, Words({"the trusted key file '", source, "' cannot be read: ", reason}));
}

const TrustedKey* TrustStore::Find(const KeyId& id) const
{
    // AddKeys keeps ids unique, so the first match is the only one.
    const auto it = std::find_if(m_keys.begin(), m_keys.end(), [&](const TrustedKey& k) { return k.key.id == id; });
    return it == m_keys.end() ? nullptr : &*it;
}

TrustStore LoadTrustStore(const std::vector<std::string>& keyFiles)
{
    TrustStore store;
    // Folders come first: a key found both there and in a named file keeps the folder's path as
    // its source.
    for (const std::string& folder : TrustedKeyFolders())
        store.AddKeyFolder(folder);
    for (const std::string& file : keyFiles)
        store.AddKeyFile(file);
    return store;
}
