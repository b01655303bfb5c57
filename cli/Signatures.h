#pragma once

#include "cli/Args.h"
#include "record/TransferRecord.h"
#include "signature/Release.h"

#include <memory>
#include <optional>
#include <string>

// The options of signed releases, as flash, station, check and verify take
// them: --trusted-key FILE (any number of times) adds a key file to the key
// folders, --require-signature refuses unsigned files even when no key is
// trusted.
inline constexpr OptionDef kTrustedKeyOption{"trusted-key", 'k', true, true};
inline constexpr OptionDef kRequireSignatureOption{"require-signature", 0, false};

struct SignaturePolicy {
    std::shared_ptr<const TrustStore> store; // loaded once per command, shared by every port
    bool requireSignature = false;
};

// The key folders and every --trusted-key, read now. A key file that is
// missing or broken is no usage error: the store keeps it as a problem and
// every file is refused, as with a broken file in a key folder. Nothing,
// with `error` set, for an empty name.
std::optional<SignaturePolicy> LoadSignaturePolicy(const ParsedArgs& opts, std::string& error);
