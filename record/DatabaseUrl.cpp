// How the plant database's connection string is shown and checked. Whatever
// is shown is built from what libpq itself parsed, never from the text given:
// a hand-made mask reads a URL or a quoted word differently from libpq sooner
// or later, and then shows a password.

#include "record/DatabaseUrl.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <libpq-fe.h>
#include <memory>

namespace {

using Options = std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)>;

// A postgresql:// URL whose user part holds an unescaped '@' or '/': libpq
// takes it, but reads part of the password as the host, port or database,
// and then names them in its messages.
bool AmbiguousUrl(const std::string& url)
{
    for (const char* scheme : {"postgresql://", "postgres://"}) {
        if (url.rfind(scheme, 0) != 0)
            continue;
        const std::string rest = url.substr(std::strlen(scheme));
        const size_t at = rest.find('@');
        if (at == std::string::npos)
            return false;
        return rest.find('@', at + 1) != std::string::npos || rest.find('/') < at;
    }
    return false;
}

Options Parse(const std::string& url)
{
    if (AmbiguousUrl(url))
        return Options(nullptr, &PQconninfoFree);
    char* error = nullptr;
    Options options(PQconninfoParse(url.c_str(), &error), &PQconninfoFree);
    // libpq's reason may quote the text, password and all: never used.
    PQfreemem(error);
    return options;
}

// libpq marks the options it would never show in a dialog with '*'
// (password, sslpassword, and any it adds later).
bool IsSecret(const PQconninfoOption& o)
{
    return o.dispchar && std::strchr(o.dispchar, '*') != nullptr;
}

// A value as a key=value string writes it: quoted when it has to be.
std::string Quoted(const std::string& value)
{
    bool plain = !value.empty();
    for (char c : value)
        plain = plain && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\'' && c != '\\';
    if (plain)
        return value;
    std::string out = "'";
    for (char c : value) {
        if (c == '\'' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "'";
}

} // namespace

std::string MaskDatabaseUrl(const std::string& url)
{
    const Options options = Parse(url);
    if (!options)
        return "(connection string not shown: libpq cannot read it)";
    // The words that say which database first, then the others as libpq
    // lists them, secrets last and only as "***".
    static const char* const kFirst[] = {"host", "hostaddr", "port", "dbname", "user"};
    std::string shown, secrets;
    const auto add = [](std::string& to, const std::string& word) { to += (to.empty() ? "" : " ") + word; };
    for (const char* key : kFirst)
        for (const PQconninfoOption* o = options.get(); o->keyword; ++o)
            if (o->val && std::strcmp(o->keyword, key) == 0 && !IsSecret(*o))
                add(shown, std::string(key) + "=" + Quoted(o->val));
    for (const PQconninfoOption* o = options.get(); o->keyword; ++o) {
        if (!o->val)
            continue;
        if (IsSecret(*o)) {
            add(secrets, std::string(o->keyword) + "=***");
            continue;
        }
        bool first = false;
        for (const char* key : kFirst)
            first = first || std::strcmp(o->keyword, key) == 0;
        if (!first)
            add(shown, std::string(o->keyword) + "=" + Quoted(o->val));
    }
    if (!secrets.empty())
        add(shown, secrets);
    return shown.empty() ? "(default connection)" : shown;
}

bool CheckDatabaseUrl(const std::string& url, std::string& error)
{
    if (AmbiguousUrl(url)) {
        error = "a postgresql:// URL whose user name or password holds '@' or '/' is read wrongly: write them as %40 "
                "and %2F, or use host=... user=... words";
        return false;
    }
    if (Parse(url))
        return true;
    error = "not a PostgreSQL connection string (host=... dbname=...) or postgresql:// URL";
    return false;
}

DatabaseSecrets SecretsIn(const std::string& url)
{
    DatabaseSecrets found;
    if (const Options options = Parse(url))
        for (const PQconninfoOption* o = options.get(); o->keyword; ++o) {
            if (!o->val || !*o->val)
                continue;
            if (IsSecret(*o))
                found.Add(o->val);
            else
                found.shown.emplace_back(o->val);
        }
    return found;
}

void DatabaseSecrets::Add(const std::string& secret)
{
    // Shorter ones cannot be told from ordinary words.
    if (secret.size() >= 3 && std::find(secrets.begin(), secrets.end(), secret) == secrets.end())
        secrets.push_back(secret);
}

std::string DatabaseSecrets::Scrub(std::string text) const
{
    const auto isWord = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    for (const auto& secret : secrets) {
        // Where the text names what messages show anyway (a host, a user, a
        // database), a secret that is part of it is left: hiding it there
        // would give it away.
        std::vector<std::pair<size_t, size_t>> keep;
        for (const auto& value : shown)
            for (size_t at = text.find(value); !value.empty() && at != std::string::npos; at = text.find(value, at + 1))
                keep.emplace_back(at, at + value.size());
        std::string out;
        size_t from = 0;
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 1)) {
            const size_t end = at + secret.size();
            // A whole word only: "the" in "authentication" tells nothing.
            const bool whole = (at == 0 || !isWord(text[at - 1]) || !isWord(secret.front()))
                               && (end == text.size() || !isWord(text[end]) || !isWord(secret.back()));
            bool inShown = false;
            for (const auto& [b, e] : keep)
                inShown = inShown || (b <= at && end <= e);
            if (!whole || inShown || at < from)
                continue;
            out += text.substr(from, at - from) + "***";
            from = end;
        }
        text = out + text.substr(from);
    }
    return text;
}
