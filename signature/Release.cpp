/*
 * Decides whether an update file may be used, by checking it against a detached signature and the
 * trusted keys. ReadRelease reads and hashes the file, fetches the signature if the store or the
 * caller makes it matter, and hands the bytes to CheckSignature. That function tests its grounds
 * for refusal in a fixed order (store, signature file, its format, its key, the cryptographic
 * check), and the first that applies becomes the verdict. SignerLine turns a verdict into a line
 * of text. No state is kept between calls.
 */
#include "signature/Release.h"
#include "signature/Words.h"

#include "updatefile/Sha256.h"
#include "updatefile/UpdateFile.h"

namespace {

SignatureVerdict Refuse(SignatureFailure failure, std::string message)
{
    SignatureVerdict verdict;
    verdict.status = SignatureVerdict::Status::Refused;
    verdict.failure = failure;
    verdict.message = std::move(message);
    return verdict;
}

// "'A' or 'B'", for where keys go.
std::string Either(const std::vector<std::string>& names)
{
    std::string text;
    // The separator goes in front of each name: nothing before the first, " or " before the last,
    // a comma before those between. Three names give 'A', 'B' or 'C'; a single one is just quoted.
    for (size_t i = 0; i < names.size(); ++i)
        text += Words({i == 0 ? "" : i + 1 == names.size() ? " or " : ", ", "'", names[i], "'"});
    return text;
}

} // namespace

SignatureFile ReadSignatureFile(const std::string& updateFile)
{
    SignatureFile signature;
    // The suffix is a string_view, which needs turning into a string before it can be joined with
    // +. It follows the whole name, extension included: fw.bin gives fw.bin.minisig.
    signature.name = updateFile + std::string(kSignatureSuffix);
    signature.read = ReadBoundedFile(signature.name, kSignatureFileLimit);
    return signature;
}

SignatureFile SignatureFromBytes(const std::string& name, std::optional<std::string> bytes)
{
    SignatureFile signature;
    signature.name = name;
    // An optional that holds an empty string is not Missing: it counts as Read and is left to
    // ParseSignature. 16384 bytes are still taken, 16385 are TooLarge and their content is not
    // kept.
    if (!bytes)
        signature.read.result = BoundedRead::Result::Missing;
    else if (bytes->size() > kSignatureFileLimit)
        signature.read.result = BoundedRead::Result::TooLarge;
    else
        signature.read = {BoundedRead::Result::Read, std::move(*bytes)};
    return signature;
}

SignatureVerdict CheckSignature(std::string_view file, const std::string& fileName, const SignatureFile& signature,
                                const TrustStore& store, bool requireSignature)
{
    using Failure = SignatureFailure;
    const std::string_view name = fileName;
    const std::string_view sig = signature.name;
    // A broken store refuses everything: the key that would have made the
    // difference may be the broken one.
    if (const auto& problems = store.Problems(); !problems.empty()) {
        // Only the first problem is spelled out and the rest are counted: three problems give "
        // (and 2 more problems with trusted keys)".
        const std::string more = problems.size() > 1
                                     ? Words({" (and ", std::to_string(problems.size() - 1),
                                              " more problems with trusted keys)"})
                                     : std::string();
        return Refuse(problems.front().kind,
                      Words({problems.front().message, more, "; no update file is accepted until that is put right"}));
    }
    // The store has no problem at this point, so an empty list really means there is nothing to
    // check against. The default verdict returned below is NotSigned, which Allowed() accepts, and
    // `signature` is not looked at.
    if (store.Keys().empty()) {
        if (!requireSignature)
            return {};
        // A store filled without folders, from text or named files, has no place to suggest, so
        // the hint is left out.
        const std::string where = store.Folders().empty()
                                      ? std::string()
                                      : Words({" (a signer's public key goes in ", Either(store.Folders()), ")"});
        return Refuse(Failure::NoTrustedKey, Words({"a signature by a trusted key is required, but there is no "
                                                    "trusted key to check '",
                                                    name, "' with", where}));
    }

    // Only Read goes on to the parsing below; the other results return here, each with its own
    // failure kind.
    switch (signature.read.result) {
    case BoundedRead::Result::Read:
        break;
    // At least one trusted key exists by now, so a missing signature is refused even when
    // `requireSignature` is false.
    case BoundedRead::Result::Missing:
        return Refuse(Failure::SignatureMissing, Words({"'", name, "' is not signed: there is no '", sig,
                                                        "', and a signature by a trusted key is required"}));
    case BoundedRead::Result::Unreadable:
        return Refuse(Failure::SignatureUnreadable,
                      Words({"the signature '", sig, "' cannot be read as a regular file"}));
    case BoundedRead::Result::TooLarge:
        return Refuse(Failure::SignatureTooLarge,
                      Words({"the signature '", sig, "' is larger than a signature file can be (over ",
                             std::to_string(kSignatureFileLimit), " bytes)"}));
    }
    const Parsed<Signature> parsed = ParseSignature(signature.read.bytes);
    if (!parsed.value)
        return Refuse(Failure::SignatureMalformed,
                      Words({"the signature '", sig, "' is not a minisign signature: ", parsed.fault}));

    // The key id is the signature file's own claim and merely selects which trusted key to try;
    // VerifySignature has to confirm it. The pointer leads into the store's list, so it holds only
    // while no key is added.
    const TrustedKey* key = store.Find(parsed.value->keyId);
    if (!key)
        return Refuse(Failure::SignatureUntrusted, Words({"'", name, "' is signed with the key ",
                                                          KeyIdText(parsed.value->keyId), ", which is not a trusted key"}));
    switch (VerifySignature(file, *parsed.value, key->key)) {
    case SignatureMatch::Good:
        break;
    case SignatureMatch::OtherKey: // Find matched the id
    case SignatureMatch::FileChanged:
        return Refuse(Failure::SignatureInvalid,
                      Words({"'", name, "' does not match its signature '", sig,
                             "': the file was changed after it was signed, or the signature is another file's"}));
    case SignatureMatch::CommentChanged:
        return Refuse(Failure::SignatureCommentInvalid,
                      Words({"the trusted comment in '", sig, "' was changed after '", name, "' was signed"}));
    }
    // Reached only through Good, so the comment copied below has been verified. The check ran on
    // the comment as signed; SafeComment is applied afterwards, since its changes would break the
    // match.
    SignatureVerdict verdict;
    verdict.status = SignatureVerdict::Status::Signed;
    verdict.keyId = KeyIdText(key->key.id);
    verdict.comment = SafeComment(parsed.value->trustedComment);
    verdict.keyFile = key->file;
    return verdict;
}

Release ReadRelease(const std::string& path, const TrustStore& store, bool requireSignature)
{
    Release release;
    release.path = path;
    release.file = ReadBoundedFile(path, static_cast<size_t>(kLargestUpdateFile));
    // A failed read leaves the verdict at its default, NotSigned, for which Allowed() is true.
    // Callers therefore have to look at `file.result` before the verdict.
    if (release.file.result != BoundedRead::Result::Read)
        return release;
    release.sha256 = Sha256::Hex(release.file.bytes);
    // Without keys and without a requirement the signature is not looked at.
    const SignatureFile signature =
        store.Empty() && !requireSignature ? SignatureFile{} : ReadSignatureFile(path);
    // The check uses the bytes already in memory, the same ones that were hashed, not a second
    // read of `path`. If the signature was skipped above, CheckSignature returns at the empty key
    // list before it would look at the empty SignatureFile.
    release.verdict = CheckSignature(release.file.bytes, path, signature, store, requireSignature);
    return release;
}

std::string SignerLine(const SignatureVerdict& verdict)
{
    switch (verdict.status) {
    case SignatureVerdict::Status::NotSigned:
        return "Not signed";
    case SignatureVerdict::Status::Signed:
        return verdict.comment.empty() ? Words({"Signed by ", verdict.keyId})
                                       : Words({"Signed by ", verdict.keyId, ": ", verdict.comment});
    case SignatureVerdict::Status::Refused:
        return verdict.message;
    }
    // Reached only if `status` holds none of the enumerators.
    return {};
}
