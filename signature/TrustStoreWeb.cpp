// The page has no key folders: page.js fetches the site's trusted-keys file
// beside the page and hands its text to TrustStore::AddKeys.

#include "signature/TrustStore.h"

std::vector<std::string> TrustedKeyFolders()
{
    return {};
}

FolderListing ListFolder(const std::string&)
{
    return {};
}
