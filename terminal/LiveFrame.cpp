#include "terminal/LiveFrame.h"

#include "terminal/Text.h"

#include <algorithm>

size_t LiveFrame::ScreenLines(size_t screenColumns) const
{
    size_t n = 0;
    const size_t w = std::max<size_t>(screenColumns, 1);
    for (size_t c : m_columns)
        n += c == 0 ? 1 : (c + w - 1) / w;
    return n;
}

std::string LiveFrame::Draw(const std::vector<ViewLine>& lines, size_t screenColumns, bool colour)
{
    std::string frame = "\r";
    if (const size_t up = ScreenLines(screenColumns))
        frame += "\x1b[" + std::to_string(up) + "A";
    m_columns.clear();
    for (const auto& line : lines) {
        frame += "\x1b[2K";
        frame += colour && line.alert ? "\x1b[1;31m" + line.text + "\x1b[0m" : line.text;
        frame += "\n";
        m_columns.push_back(Columns(line.text));
    }
    return frame + "\x1b[J";
}

std::string LiveFrame::Erase(size_t screenColumns)
{
    const size_t up = ScreenLines(screenColumns);
    m_columns.clear();
    if (up == 0)
        return {};
    // Line by line rather than "clear to the end of the screen": from the
    // screen's first line that would push the screen into the scrollback of
    // some terminals (tmux), a copy of the frame nobody asked for.
    std::string text = "\r\x1b[" + std::to_string(up) + "A";
    for (size_t k = 0; k < up; ++k)
        text += k + 1 < up ? "\x1b[2K\x1b[B" : "\x1b[2K";
    if (up > 1)
        text += "\x1b[" + std::to_string(up - 1) + "A";
    return text;
}
