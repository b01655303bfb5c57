/*
 * Measures a font into two pixel bases, then scales template coordinates by them in integer
 * arithmetic, with one helper doing the rounding.
 */
#include "ui/DialogUnits.h"

#include <QFontMetrics>

namespace {

// MulDiv: a * b / c rounded to the nearest integer, halves away from zero.
int MulDiv(int a, int b, int c)
{
    const long long p = static_cast<long long>(a) * b;
    // Needs c > 0. For p = 42, c = 4 this is 88 / 8 = 11; p = -42 gives -11.
    const long long q = p >= 0 ? (2 * p + c) / (2 * c) : -((-2 * p + c) / (2 * c));
    return static_cast<int>(q);
}

} // namespace

DialogUnits DialogUnits::FromMetrics(int alphabetWidth, int fontHeight)
{
    return {(alphabetWidth / 26 + 1) / 2, fontHeight};
}

DialogUnits DialogUnits::FromFont(const QFont& font)
{
    const QFontMetrics fm(font);
    return FromMetrics(fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")),
                       fm.height());
}

int DialogUnits::X(int du) const { return MulDiv(du, baseX, 4); }
int DialogUnits::Y(int du) const { return MulDiv(du, baseY, 8); }

QRect DialogUnits::Rect(int x, int y, int width, int height) const
{
    const int left = X(x), top = Y(y);
    // With baseX 6, x = 1 and width 1 run from pixel 2 to 3: one pixel wide, although X(1) is 2.
    return QRect(left, top, X(x + width) - left, Y(y + height) - top);
}
