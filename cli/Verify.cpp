// updater-cli verify: whether a release is approved, for scripts. A
// signature by a trusted key is always required here: "not signed" is no
// approval, whatever flash would allow without keys.

#include "cli/Args.h"
#include "cli/Commands.h"
#include "cli/Signatures.h"
#include "record/JsonWriter.h"
#include "runner/ErrorCodes.h"
#include "terminal/Text.h"
#include "updatefile/UpdateFile.h"

#include <array>
#include <cstdio>
#include <tuple>
#include <utility>

namespace {

// The printing branches of RunVerify compare the status with this value, so it must differ from
// both kExitOk and kExitFailure.
constexpr int kExitRefused = 1; // read, and not approved

constexpr std::array kVerifyOptions{
    kTrustedKeyOption,
    kRequireSignatureOption, // implied; taken so a flash's options can be given as they are
    OptionDef{"json", 'j', false},
    OptionDef{"help", 'h', false},
};

// Why the update file itself could not be read, with its code.
std::pair<std::string, std::string> UnreadableFile(const Release& release)
{
    if (release.file.result == BoundedRead::Result::TooLarge)
        return {"file_too_large", "'" + release.path + "' cannot be used: " + TooLargeReason()};
    // The read result does not say why the file could not be opened, so the code is worked out
    // from the path. The wording then follows the code: one that neither test below matches gets
    // the general sentence at the end.
    const std::string code = LoadFailureCode(LoadFailure::CannotOpen, release.path);
    if (code == "file_missing")
        return {code, "there is no file '" + release.path + "'"};
    if (code == "file_is_folder")
        return {code, "'" + release.path + "' is a folder"};
    return {code, "'" + release.path + "' cannot be read as a regular file"};
}

} // namespace

int RunVerify(const std::vector<std::string>& args)
{
    ParsedArgs opts;
    if (auto error = ParseArgs(args, kVerifyOptions, opts))
        return UsageError("verify", *error);
    if (opts.Has("help")) {
        PrintHelp(kVerifyHelp);
        return kExitOk;
    }
    // Two names give "give one update file, not 2". Nothing is verified in that case, so one exit
    // status never stands for several files.
    if (opts.positionals.size() != 1)
        return UsageError("verify", opts.positionals.empty() ? "no update file given"
                                                             : "give one update file, not " + std::to_string(opts.positionals.size()));
    std::string error;
    // An empty result means the policy could not be built, and the reason is then taken from
    // `error`. This ends as a usage error before the update file is read.
    const auto policy = LoadSignaturePolicy(opts, error);
    if (!policy)
        return UsageError("verify", error);
    const std::string& file = opts.positionals[0];
    const Release release = ReadRelease(file, *policy->store, true);

    int status = kExitOk;
    std::string code, message, line;
    // The read result is tested before the verdict, because a refusal is only reported for a file
    // that was read. On approval neither branch runs, so code and message stay empty.
    if (release.file.result != BoundedRead::Result::Read) {
        std::tie(code, message) = UnreadableFile(release);
        status = kExitFailure;
    } else if (!release.verdict.Allowed()) {
        code = SignatureFailureCode(release.verdict.failure);
        message = release.verdict.message;
        status = kExitRefused;
    }
    // With --json all three outcomes print the same object, including a file that could not be
    // read. The exit status is repeated inside it, so it must be settled before this point.
    if (opts.Has("json")) {
        PrintOut(JsonObject()
                     .StandAlone()
                     .Text("file", file)
                     .TextOrNull("sha256", release.sha256)
                     .Json("signature", SignatureJson(SignerFacts(release.verdict)))
                     .Json("ok", status == kExitOk ? "true" : "false")
                     .TextOrNull("error", code)
                     .TextOrNull("message", message)
                     .Number("exit_status", status)
                     .Done());
    } else if (status == kExitOk) {
        // The path and the signer line hold text from outside the program, so both pass through
        // TerminalSafe before they reach a terminal.
        PrintOut(TerminalSafe(file) + ": " + TerminalSafe(SignerLine(release.verdict)));
    } else if (status == kExitRefused) {
        PrintOut("Refused: " + TerminalSafe(message));
    } else {
        std::fprintf(stderr, "updater-cli verify: %s\n", TerminalSafe(message).c_str());
    }
    return status;
}
