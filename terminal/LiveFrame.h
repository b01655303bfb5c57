#pragma once

#include <cstddef>
#include <string>
#include <vector>

// A line of a terminal view (Views.h).
struct ViewLine {
    std::string text;   // terminal-safe, at most the view's width
    bool alert = false; // a failure: drawn in colour where colour is wanted
};

// The lines a live display drew last, so the next frame goes back up over
// exactly the screen lines they take, also after the terminal got narrower
// and wrapped them.
class LiveFrame {
public:
    // The text that draws `lines` where the last frame was. `screenColumns`
    // is the terminal's width now; the lines must be narrower.
    std::string Draw(const std::vector<ViewLine>& lines, size_t screenColumns, bool colour);
    // The text that removes the last frame; the cursor ends where it began.
    std::string Erase(size_t screenColumns);
    // The last frame stays on screen; the next one is drawn below it.
    void Keep() { m_columns.clear(); }
    // Screen lines the last frame takes at this width.
    size_t ScreenLines(size_t screenColumns) const;

private:
    std::vector<size_t> m_columns;
};
