/*
 * Builds the signature policy from the parsed options, refusing an empty key file name before any
 * key is loaded.
 */
#include "cli/Signatures.h"

std::optional<SignaturePolicy> LoadSignaturePolicy(const ParsedArgs& opts, std::string& error)
{
    const std::vector<std::string> keyFiles = opts.GetAll(kTrustedKeyOption.name);
    for (const std::string& file : keyFiles) {
        if (file.empty()) {
            error = "--trusted-key needs a key file's name";
            return std::nullopt;
        }
    }
    // Without --trusted-key the list is empty and the loop is skipped, but a store is still made.
    return SignaturePolicy{std::make_shared<const TrustStore>(LoadTrustStore(keyFiles)),
                           opts.Has(kRequireSignatureOption.name)};
}
