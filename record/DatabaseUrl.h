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

// The secrets `url` itself holds, so that no text of the server or of libpq
// that quotes one is shown as it is.
std::vector<std::string> SecretsIn(const std::string& url);
std::string ScrubSecrets(std::string text, const std::vector<std::string>& secrets);
