/*
 * Turns a command's arguments into option values and positionals, checked against a table of
 * options. ParseArgs walks the list once, looks up each option by long or short name and fills the
 * maps that Has, Get and GetAll read; it stops at the first error, and `out` keeps what was stored
 * before it. An unknown long option goes to ClosestWord, which ranks the known names by
 * EditDistance, for a suggestion. ParseSeconds stands apart and turns text into a number.
 */
#include "cli/Args.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

std::optional<std::string> ParsedArgs::Get(const std::string& name) const
{
    const auto it = values.find(name);
    if (it == values.end())
        return std::nullopt;
    return it->second;
}

std::vector<std::string> ParsedArgs::GetAll(const std::string& name) const
{
    // Empty for a flag too, since ParseArgs enters only options that take a value in `all`.
    const auto it = all.find(name);
    return it == all.end() ? std::vector<std::string>() : it->second;
}

std::optional<std::string> ParseArgs(const std::vector<std::string>& args,
                                     std::span<const OptionDef> defs, ParsedArgs& out)
{
    const auto byLong = [&](const std::string& name) -> const OptionDef* {
        for (const auto& d : defs)
            if (name == d.name)
                return &d;
        return nullptr;
    };
    const auto byShort = [&](char c) -> const OptionDef* {
        for (const auto& d : defs)
            if (d.shortName && d.shortName == c)
                return &d;
        return nullptr;
    };

    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            out.positionals.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }

        const OptionDef* def = nullptr;
        std::optional<std::string> inlineValue;
        std::string shown; // the option as the user wrote it, for messages
        if (arg[1] == '-') {
            // In "--port=A" the '=' is at 6, so the name is 4 letters from 2 and the value starts
            // at 7. "--port=" gives an empty value, which still counts as given.
            const size_t eq = arg.find('=');
            const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            if (eq != std::string::npos)
                inlineValue = arg.substr(eq + 1);
            def = byLong(name);
            shown = "--" + name;
        } else {
            def = byShort(arg[1]);
            shown = arg.substr(0, 2);
            // "-jq": flags that take no value may share one dash; the first
            // one that takes a value takes the rest ("-p/dev/ttyS0").
            for (size_t k = 1; def && !def->takesValue && k + 1 < arg.size(); ++k) {
                if (out.Has(def->name))
                    return "option --" + std::string(def->name) + " is given more than once";
                out.values[def->name] = "";
                // Each flag is stored only once a letter follows it; the last letter falls through
                // to the common checks below. With "-jd/tmp", 'j' is stored, 'd' becomes `def` and
                // "/tmp" its value. An unknown letter ends the loop and is the one named in the
                // error.
                def = byShort(arg[k + 1]);
                shown = std::string("-") + arg[k + 1];
                if (def && def->takesValue && k + 2 < arg.size())
                    inlineValue = arg.substr(k + 2);
            }
            // This serves a value option right after the dash. After a cluster `shown` names a
            // later letter, so "-jd" leaves inlineValue unset and takes the next argument.
            if (def && def->takesValue && !inlineValue && arg.size() > 2 && shown == arg.substr(0, 2))
                inlineValue = arg.substr(2);
        }
        if (!def) {
            std::vector<std::string> names;
            for (const auto& d : defs)
                names.push_back(d.name);
            const auto guess = arg[1] == '-' ? ClosestWord(shown.substr(2), names) : std::nullopt;
            return "unknown option '" + shown + "'" + (guess ? "; did you mean '--" + *guess + "'?" : "");
        }
        if (out.Has(def->name) && !def->repeatable)
            return "option --" + std::string(def->name) + " is given more than once";

        if (!def->takesValue) {
            if (inlineValue)
                return "option " + shown + " takes no value";
            out.values[def->name] = "";
            continue;
        }
        if (!inlineValue && i + 1 >= args.size())
            return "option " + shown + " needs a value";
        // The next argument is taken even if it begins with a dash or is "--"; ++i keeps the loop
        // from reading it again.
        const std::string value = inlineValue ? *inlineValue : args[++i];
        out.values[def->name] = value;
        out.all[def->name].push_back(value);
    }
    return std::nullopt;
}

namespace {

// Edits (a letter changed, added, removed, or two neighbours swapped) that
// turn `a` into `b`, letter case ignored.
size_t EditDistance(const std::string& a, const std::string& b)
{
    const auto same = [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    };
    // d[i][j] is the cost of turning the first i letters of `a` into the first j of `b`.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
            // "prot" and "port" cross at i = j = 3: d[1][1] + 1 gives 1, where two changed letters
            // would cost 2.
            if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

} // namespace

std::optional<std::string> ClosestWord(const std::string& word, const std::vector<std::string>& candidates)
{
    // Words this long are too often another word entirely.
    if (word.size() < 2 || word.size() > 64)
        return std::nullopt;
    const size_t limit = word.size() <= 4 ? 1 : 2;
    std::optional<std::string> best;
    // One past the limit, so that `<` accepts just the candidates within it. A word at limit + 1
    // can set `tie` while `best` is empty; a closer one clears it, and without one the result is
    // nothing either way.
    size_t bestDistance = limit + 1;
    bool tie = false;
    for (const auto& c : candidates) {
        // "sta" is 4 edits from "station" with a limit of 1, so the rule for beginnings lowers it
        // to 1. Were "status" listed too, both would stand at 1 and tie.
        size_t distance = EditDistance(word, c);
        // "sta" for "station": a beginning counts as one slip.
        if (distance > limit && word.size() >= 3 && c.size() > word.size() && EditDistance(word, c.substr(0, word.size())) == 0)
            distance = limit;
        if (distance < bestDistance) {
            best = c;
            bestDistance = distance;
            tie = false;
        } else if (distance == bestDistance && best != c) {
            tie = true;
        }
    }
    return tie ? std::nullopt : best;
}

std::optional<double> ParseSeconds(const std::string& text)
{
    double value = 0;
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(text.data(), last, value);
    // from_chars stops at the first character it cannot use, so "2s" fails on `end`. It also reads
    // "inf" and "nan", hence isfinite.
    if (ec != std::errc() || end != last || !std::isfinite(value) || value <= 0 || value > 1e7)
        return std::nullopt;
    return value;
}
