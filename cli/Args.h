#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Command-line options of one command: --name VALUE, --name=VALUE, -x VALUE,
// -xVALUE, flags, and "--" before arguments that begin with a dash.
struct OptionDef {
    const char* name;   // long name without the dashes: "port"
    char shortName;     // 'p', or 0 for none
    bool takesValue;
    bool repeatable = false; // may be given several times ("--port A --port B")
};

struct ParsedArgs {
    std::map<std::string, std::string> values; // by long name; flags hold ""
    std::map<std::string, std::vector<std::string>> all; // every value of a repeatable option, in order
    std::vector<std::string> positionals;

    bool Has(const std::string& name) const { return values.count(name) != 0; }
    std::optional<std::string> Get(const std::string& name) const;
    std::vector<std::string> GetAll(const std::string& name) const;
};

// Fills `out`; on a usage error returns its text ("unknown option '--x'").
std::optional<std::string> ParseArgs(const std::vector<std::string>& args,
                                     std::span<const OptionDef> defs, ParsedArgs& out);

// The one of `candidates` that `word` most likely is a slip of the keyboard
// for: a letter or two wrong, missing, extra or swapped, or the beginning of
// only that one. Nothing when none is that close, or two are equally close.
std::optional<std::string> ClosestWord(const std::string& word, const std::vector<std::string>& candidates);

// A number of seconds above 0 ("2", "0.5"), or nothing for anything else.
std::optional<double> ParseSeconds(const std::string& text);
