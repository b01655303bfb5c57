#pragma once

#include "record/RecordFields.h"
#include "record/RecordFormat.h"
#include "terminal/Text.h"

#include <concepts>
#include <string>
#include <string_view>

// One JSON object or array, written field by field in the order given: the
// log's records (TransferRecord.h) and every --json document. Keys are ours
// (plain ASCII) and go in as they are; texts are quoted with JsonQuote.
class JsonObject {
public:
    // A value that is JSON already: a number, null, an object or an array.
    JsonObject& Json(std::string_view key, std::string_view json)
    {
        m_text += m_text.size() > 1 ? ",\"" : "\"";
        m_text += key;
        m_text += "\":";
        m_text += json;
        return *this;
    }
    JsonObject& Text(std::string_view key, std::string_view text) { return Json(key, JsonQuote(text)); }
    // The fields that say what wrote a record or document (RecordFormat.h),
    // ahead of the others.
    JsonObject& StandAlone()
    {
        return Json(record_field::kFormat, std::to_string(kRecordFormat)).Text(record_field::kProgram, RecordProgram());
    }
    // Null for an empty text (a value not known).
    JsonObject& TextOrNull(std::string_view key, std::string_view text) { return Json(key, JsonOrNull(text)); }
    template <std::integral Integer>
    JsonObject& Number(std::string_view key, Integer n)
    {
        return Json(key, std::to_string(n));
    }
    std::string Done() const { return m_text + "}"; }

private:
    std::string m_text = "{";
};

class JsonArray {
public:
    JsonArray& Json(std::string_view json)
    {
        m_text += m_text.size() > 1 ? "," : "";
        m_text += json;
        return *this;
    }
    JsonArray& Text(std::string_view text) { return Json(JsonQuote(text)); }
    std::string Done() const { return m_text + "]"; }

private:
    std::string m_text = "[";
};
