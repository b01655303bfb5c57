// How the plant database's connection string is shown and checked. Whatever
// is shown is built from what libpq itself parsed, never from the text given:
// a hand-made mask reads a URL or a quoted word differently from libpq sooner
// or later, and then shows a password.

#include "record/DatabaseUrl.h"

#include <cstring>
#include <libpq-fe.h>
#include <memory>

namespace {

using Options = std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)>;

Options Parse(const std::string& url)
{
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
    if (Parse(url))
        return true;
    error = "not a PostgreSQL connection string (host=... dbname=...) or postgresql:// URL";
    return false;
}

std::vector<std::string> SecretsIn(const std::string& url)
{
    std::vector<std::string> secrets;
    if (const Options options = Parse(url))
        for (const PQconninfoOption* o = options.get(); o->keyword; ++o)
            if (o->val && *o->val && IsSecret(*o))
                secrets.emplace_back(o->val);
    return secrets;
}

std::string ScrubSecrets(std::string text, const std::vector<std::string>& secrets)
{
    for (const auto& secret : secrets) {
        // Shorter ones would turn ordinary words into stars.
        if (secret.size() < 3)
            continue;
        for (size_t at; (at = text.find(secret)) != std::string::npos;)
            text.replace(at, secret.size(), "***");
    }
    return text;
}
