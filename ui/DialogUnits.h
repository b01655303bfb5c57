#pragma once

#include <QFont>
#include <QRect>

// Dialog units, the measure of the dialog templates: x in quarters of the
// dialog font's average character width, y in eighths of its height. Mapping
// through the font keeps the controls in proportion to their texts whatever
// font and screen the desktop has.
//
// As Windows does it: baseX = width of "A..Za..z" / 52, rounded the way
// GetDialogBaseUnits does ((w / 26 + 1) / 2); baseY = the font's height;
// a coordinate maps as MulDiv(du, base, 4) across and MulDiv(du, base, 8)
// down, rounded to the nearest pixel, halves away from zero.
struct DialogUnits {
    int baseX = 0;
    int baseY = 0;

    // From the width of the 52 letters and the font's height, in pixels.
    static DialogUnits FromMetrics(int alphabetWidth, int fontHeight);
    static DialogUnits FromFont(const QFont& font);

    int X(int du) const;
    int Y(int du) const;
    // A template rectangle (position and size in dialog units) in pixels.
    // Its edges are mapped, not its size, as MapDialogRect does, so adjacent
    // controls stay adjacent.
    QRect Rect(int x, int y, int width, int height) const;
};
