/*
 * Converts dialog units to pixels from a font's average character width and cell height, and picks
 * fonts by point size or by cell height.
 */
#include "ui/dialog_units.h"

#include <QApplication>
#include <QFontMetrics>
#include <QtMath>

DialogUnits::DialogUnits(const QFont& font) {
    QFontMetrics fm(font);
    const int extent =
        fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // One letter's average width, rounded: an extent of 520 gives 520/26 = 20, then (20 + 1)/2 =
    // 10.
    m_cx = (extent / 26 + 1) / 2;
    m_cy = fm.height();
    if (m_cx <= 0) m_cx = 1;
    if (m_cy <= 0) m_cy = 1;
}

int DialogUnits::X(int du) const { return qRound(double(du) * m_cx / 4.0); }

int DialogUnits::Y(int du) const { return qRound(double(du) * m_cy / 8.0); }

QFont CellHeightFont(QFont font, int cellHeight) {
    int px = qMax(1, cellHeight);
    // Counting down makes the first size that fits the largest; if none above 1 fits, size 1 is
    // used.
    for (; px > 1; --px) {
        font.setPixelSize(px);
        if (QFontMetrics(font).height() <= cellHeight) return font;
    }
    font.setPixelSize(1);
    return font;
}

QFont TemplateFont(int pointSize) {
    QFont f = QApplication::font();
    f.setPointSize(pointSize);
    return f;
}
