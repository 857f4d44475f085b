// Dialog templates give places in dialog units of the template's font; this turns them
// into pixels with that font's metrics, the way the system's dialog manager does.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

class DialogUnits {
public:
    explicit DialogUnits(const QFont& font);
    int X(int du) const;
    int Y(int du) const;
    QSize Size(int w, int h) const { return QSize(X(w), Y(h)); }
    // x, y, width, height in dialog units.
    QRect Rect(int x, int y, int w, int h) const { return QRect(X(x), Y(y), X(w), Y(h)); }

private:
    int m_cx;  // average character width
    int m_cy;  // character cell height
};

// The template font: the application's font family at the given point size.
QFont TemplateFont(int pointSize);

// The font at the largest pixel size whose character cell (ascent plus descent) is at most
// cellHeight pixels. The system's font heights are cell heights; a pixel size is the em,
// which is smaller, so setting the height as the pixel size makes the text too large.
QFont CellHeightFont(QFont font, int cellHeight);

// A rectangle from its edges (right and bottom exclusive, as the system gives them).
inline QRect RectLTRB(int left, int top, int right, int bottom) {
    return QRect(left, top, right - left, bottom - top);
}
