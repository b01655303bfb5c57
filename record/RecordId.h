#pragma once

#include <string>
#include <string_view>

// The id of one update's record: a UUID made where the record is made, so the
// same update is known as itself in the local log, in JSON and in the plant's
// database. Version 7 (RFC 9562): the first 48 bits are the time in
// milliseconds, so ids made later sort later and a database index on them
// grows at its end; the rest is random.
std::string NewRecordId();

// Whether `text` is a UUID written as NewRecordId writes it (8-4-4-4-12 hex
// digits, either case).
bool IsRecordId(std::string_view text);
