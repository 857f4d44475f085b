// The three list pages of the first tabs: reference stations, baselines, sensors. Each is
// one report-style list filling the page, with centred columns, a font that follows the
// page's width, and rows drawn in one of three row colours.
#pragma once

#include <QFont>
#include <QStringList>
#include <QTableWidget>
#include <QWidget>
#include <memory>
#include <vector>

struct ListColumn {
    const char* heading;
    int width;
};

class CListPage : public QWidget {
    Q_OBJECT
public:
    QTableWidget* List() const { return m_list; }

    // Stores the row colour of a row (0 white, 1 light blue, 2 red, others: the list's
    // own colours) and paints its cells with it. A row that does not exist is left alone.
    void SetRowColour(int row, int colour);
    // The row colour stored with a row; 0 for a row never given one or not existing.
    int RowColour(int row) const;

    // Sets the list's font to h pixels (clamped to 17..29) and sizes every column to the
    // larger of its widest cell and its heading, plus 5 pixels.
    void AdjustListLayout(int h);
    // Widens every column but the last to its cells (never narrows one), then lets the last
    // column take the rest of the list.
    void FitColumnsToRows();
    void FillLastColumn();
    // The font height a page of this client width asks for: width / 50.
    static int FontHeightForWidth(int width) { return width / 50; }

    // Replaces every row (all cells, then the colour).
    void SetRows(const std::vector<std::vector<std::string>>& cells, const std::vector<int>& colours);

protected:
    CListPage(QWidget* parent, const char* className, const char* listId,
              const std::vector<ListColumn>& columns, QAbstractItemView::SelectionMode mode,
              const QRect& listTemplateDu);
    // The font object the page class keeps for its lists.
    virtual std::unique_ptr<QFont>& ClassFont() = 0;

    void resizeEvent(QResizeEvent* e) override;  // OnSize

private:
    QTableWidget* m_list;
};

class CDlgRef : public CListPage {
    Q_OBJECT
public:
    explicit CDlgRef(QWidget* parent = nullptr);
    QTableWidget* m_listRef;
    static const QFont* ListFont() { return s_font.get(); }

protected:
    std::unique_ptr<QFont>& ClassFont() override { return s_font; }

private:
    static std::unique_ptr<QFont> s_font;
};

class CDlgBaseline : public CListPage {
    Q_OBJECT
public:
    explicit CDlgBaseline(QWidget* parent = nullptr);
    QTableWidget* m_listBaseline;
    static const QFont* ListFont() { return s_font.get(); }

protected:
    std::unique_ptr<QFont>& ClassFont() override { return s_font; }

private:
    static std::unique_ptr<QFont> s_font;
};

class DlgSensorList : public CListPage {
    Q_OBJECT
public:
    explicit DlgSensorList(QWidget* parent = nullptr);
    QTableWidget* m_listSensor;
    static const QFont* ListFont() { return s_font.get(); }

protected:
    std::unique_ptr<QFont>& ClassFont() override { return s_font; }

private:
    static std::unique_ptr<QFont> s_font;
};
