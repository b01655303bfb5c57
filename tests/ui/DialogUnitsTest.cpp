#include "ui/DialogUnits.h"

#include <QtTest>

class DialogUnitsTest : public QObject {
    Q_OBJECT
private slots:
    void baseUnits_data()
    {
        QTest::addColumn<int>("alphabetWidth");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("baseX");
        QTest::addColumn<int>("baseY");
        // MS Sans Serif 8 pt at 96 dpi measures 6 x 13.
        QTest::newRow("classic dialog font") << 312 << 13 << 6 << 13;
        QTest::newRow("just below a half") << 285 << 13 << 5 << 13;  // 5.48
        QTest::newRow("just above a half") << 287 << 13 << 6 << 13;  // 5.52
        QTest::newRow("wider font") << 364 << 15 << 7 << 15;
    }
    void baseUnits()
    {
        QFETCH(int, alphabetWidth);
        QFETCH(int, height);
        QFETCH(int, baseX);
        QFETCH(int, baseY);
        const DialogUnits du = DialogUnits::FromMetrics(alphabetWidth, height);
        QCOMPARE(du.baseX, baseX);
        QCOMPARE(du.baseY, baseY);
    }

    void rectangles_data()
    {
        QTest::addColumn<QRect>("dialogUnits");
        QTest::addColumn<QRect>("pixels");
        // With the classic 6 x 13 units; halves round away from zero.
        QTest::newRow("main dialog") << QRect(0, 0, 335, 222) << QRect(0, 0, 503, 361);
        QTest::newRow("port list") << QRect(13, 22, 67, 91) << QRect(20, 36, 100, 148);
        QTest::newRow("exit button") << QRect(269, 136, 50, 14) << QRect(404, 221, 75, 23);
        QTest::newRow("zero size") << QRect(7, 7, 0, 0) << QRect(11, 11, 0, 0);
    }
    void rectangles()
    {
        QFETCH(QRect, dialogUnits);
        QFETCH(QRect, pixels);
        const DialogUnits du = DialogUnits::FromMetrics(312, 13);
        QCOMPARE(du.Rect(dialogUnits.x(), dialogUnits.y(), dialogUnits.width(), dialogUnits.height()), pixels);
    }

    // Mapping edges, not sizes: neighbours in units stay neighbours in pixels.
    void adjacentRectanglesTouch()
    {
        const DialogUnits du = DialogUnits::FromMetrics(312, 13);
        for (int x = 0; x < 40; ++x) {
            const QRect left = du.Rect(x, x, 7, 5);
            const QRect right = du.Rect(x + 7, x + 5, 3, 3);
            QCOMPARE(left.x() + left.width(), right.x());
            QCOMPARE(left.y() + left.height(), right.y());
        }
    }

    // A real font gives units in proportion to its size.
    void unitsGrowWithTheFont()
    {
        QFont small;
        small.setPointSizeF(8);
        QFont large = small;
        large.setPointSizeF(16);
        const DialogUnits a = DialogUnits::FromFont(small);
        const DialogUnits b = DialogUnits::FromFont(large);
        QVERIFY(a.baseX > 0 && a.baseY > 0);
        QVERIFY(b.baseX > a.baseX);
        QVERIFY(b.baseY > a.baseY);
    }
};

QTEST_MAIN(DialogUnitsTest)
#include "DialogUnitsTest.moc"
