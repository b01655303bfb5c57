#pragma once

// A terminal in memory, to see what a live display leaves on screen.

#include "terminal/Text.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

// A terminal as xterm draws: a line wraps when a character no longer fits,
// a line end at the bottom scrolls the top line into the scrollback, the
// cursor cannot go above the screen. Keeps everything ever scrolled away.
class VirtualTerminal {
public:
    VirtualTerminal(size_t columns, size_t rows) : m_columns(columns), m_rows(rows), m_lines(rows) {}

    void Write(const std::string& text)
    {
        for (size_t i = 0; i < text.size();) {
            if (text[i] == '\x1b') {
                i = Escape(text, i);
                continue;
            }
            if (text[i] == '\r') {
                m_col = 0;
                ++i;
                continue;
            }
            if (text[i] == '\n') { // the tty's ONLCR makes it CR LF
                NewLine();
                ++i;
                continue;
            }
            const size_t len = std::max<size_t>(1, Utf8SequenceLength(text, i));
            const std::vector<Glyph> glyph = Glyphs(std::string_view(text).substr(i, len));
            if (glyph[0].columns == 0 && m_col > 0) { // a mark on the character before
                m_lines[m_row][m_col - 1] += glyph[0].bytes;
                i += len;
                continue;
            }
            if (m_col + glyph[0].columns > m_columns)
                NewLine();
            Put(std::string(glyph[0].bytes), glyph[0].columns);
            i += glyph[0].bytes.size();
        }
    }

    // Every line ever shown, scrollback first, empty lines at the end left out.
    std::vector<std::string> Contents() const
    {
        std::vector<std::string> out;
        for (const auto& cells : m_lines) {
            std::string line;
            for (const auto& cell : cells)
                if (cell != kRightHalf)
                    line += cell.empty() ? " " : cell;
            out.push_back(TrimRight(line));
        }
        while (!out.empty() && out.back().empty())
            out.pop_back();
        return out;
    }

private:
    static constexpr const char* kRightHalf = "\x01"; // of a wide character

    void NewLine()
    {
        m_col = 0;
        if (m_row + 1 == m_top + m_rows) {
            m_lines.emplace_back();
            ++m_top;
        }
        ++m_row;
    }
    void Put(const std::string& glyph, size_t width)
    {
        auto& cells = m_lines[m_row];
        if (cells.size() < m_col + width)
            cells.resize(m_col + width);
        cells[m_col] = glyph;
        for (size_t k = 1; k < width; ++k)
            cells[m_col + k] = kRightHalf;
        m_col += width;
    }
    size_t Escape(const std::string& text, size_t i)
    {
        // CSI: ESC [ parameters final
        size_t end = i + 2;
        while (end < text.size() && !(text[end] >= '@' && text[end] <= '~'))
            ++end;
        const std::string params = text.substr(i + 2, end - i - 2);
        const size_t n = params.empty() ? 1 : std::stoul(params);
        switch (text[end]) {
        case 'A': m_row = m_row >= m_top + n ? m_row - n : m_top; break;
        case 'B': m_row = std::min(m_row + n, m_top + m_rows - 1); break;
        case 'K': m_lines[m_row].clear(); break; // 2K: the whole line
        case 'J':
            m_lines[m_row].resize(std::min(m_lines[m_row].size(), m_col));
            for (size_t r = m_row + 1; r < m_lines.size(); ++r)
                m_lines[r].clear();
            break;
        default: break; // colours
        }
        return end + 1;
    }

    size_t m_columns, m_rows;
    std::vector<std::vector<std::string>> m_lines;
    size_t m_top = 0, m_row = 0, m_col = 0;
};
