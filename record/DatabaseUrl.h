#pragma once

#include <string>
#include <vector>

// The plant database's connection string (a postgresql:// URL or key=value
// words), as libpq reads it.

// The connection string for messages: the words libpq parsed from it, in
// key=value form, with every secret (password, sslpassword) shown as "***".
// A string libpq cannot read is not shown at all: a mistyped one may still
// hold a password.
std::string MaskDatabaseUrl(const std::string& url);

// Whether libpq can read `url`; `error` says why not, without quoting it.
bool CheckDatabaseUrl(const std::string& url, std::string& error);

// The secrets a connection uses (the URL's own, and the password libpq found
// in PGPASSWORD or ~/.pgpass), so that no text of the server or of libpq that
// quotes one is shown as it is.
struct DatabaseSecrets {
    std::vector<std::string> secrets;
    std::vector<std::string> shown; // the URL's other values, shown in messages anyway
    void Add(const std::string& secret);
    std::string Scrub(std::string text) const;
};
DatabaseSecrets SecretsIn(const std::string& url);
