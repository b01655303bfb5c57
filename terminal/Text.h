#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Descriptions come from update files and paths from the user: arbitrary
// bytes. These turn them into text that is safe for JSON and for a terminal.

// Length of the well-formed UTF-8 sequence at `pos`, or 0 when the byte there
// does not start one.
size_t Utf8SequenceLength(std::string_view text, size_t pos);

// A JSON string literal, quotes included. Bytes that are not UTF-8 become the
// code point of the same number (\u0080 to \u00ff), so any input gives valid JSON.
std::string JsonQuote(std::string_view bytes);

// A JSON string literal, or null for an empty text (a value not known).
std::string JsonOrNull(std::string_view text);

// `text` without its trailing line end (LF, CR LF, or several).
std::string WithoutLineEnd(std::string_view text);

// One line for a terminal: the trailing line end removed, control characters
// (C0, DEL, C1) and bytes that are not UTF-8 shown as \xNN, so a name cannot
// move the cursor or change colours.
std::string TerminalSafe(std::string_view bytes);
// The same for text of several lines: each line made safe, the line breaks kept.
std::string TerminalSafeLines(std::string_view text);

// Screen columns a character takes in a terminal: 0 for combining marks and
// invisible format characters, 2 for East Asian wide ones, 1 otherwise.
size_t CharacterColumns(uint32_t codePoint);
// Screen columns of text made by TerminalSafe.
size_t Columns(std::string_view safe);

// The characters of text made by TerminalSafe with the columns each takes; a
// combining mark stays with the character it sits on.
struct Glyph {
    std::string_view bytes;
    size_t columns = 0;
};
std::vector<Glyph> Glyphs(std::string_view safe);

// Text made by TerminalSafe broken into lines of at most `columns` screen
// columns at blanks; a word longer than a line is broken where the line ends.
// Never empty: a blank text gives one empty line.
std::vector<std::string> WrapColumns(std::string_view safe, size_t columns);

// Cuts text made by TerminalSafe to `columns` screen columns ("..." marks a
// cut, never inside a character), or pads it with blanks to exactly that width.
std::string FitColumns(std::string_view safe, size_t columns);

// `text` without the blanks at its end.
std::string TrimRight(std::string text);

// "5.6 kB/s"
std::string FormatRate(double bytesPerSecond);
// "1:05", "1:02:03"
std::string FormatDuration(double seconds);
