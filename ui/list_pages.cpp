#include "ui/list_pages.h"

#include <QHeaderView>
#include <QResizeEvent>
#include <QScrollBar>
#include <algorithm>

#include "ui/dialog_units.h"

namespace {
constexpr int kRowColourRole = Qt::UserRole;

void ApplyColour(QTableWidgetItem* item, int colour) {
    switch (colour) {
    case 0:
        item->setBackground(QColor(255, 255, 255));
        item->setForeground(QColor(0, 0, 0));
        break;
    case 1:
        item->setBackground(QColor(175, 224, 230));
        item->setForeground(QColor(0, 0, 0));
        break;
    case 2:
        item->setBackground(QColor(226, 17, 0));
        item->setForeground(QColor(255, 255, 255));
        break;
    default:
        // Any other value keeps the list's own colours.
        item->setData(Qt::BackgroundRole, QVariant());
        item->setData(Qt::ForegroundRole, QVariant());
        break;
    }
}

QTableWidgetItem* CentredItem(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setTextAlignment(Qt::AlignCenter);
    return item;
}
}  // namespace

CListPage::CListPage(QWidget* parent, const char* className, const char* listId,
                     const std::vector<ListColumn>& columns,
                     QAbstractItemView::SelectionMode mode, const QRect& listTemplateDu)
    : QWidget(parent), m_list(new QTableWidget(this)) {
    setObjectName(QString::fromLatin1(className));
    setFont(TemplateFont(8));
    m_list->setObjectName(QString::fromLatin1(listId));

    DialogUnits du(font());
    m_list->setGeometry(du.Rect(listTemplateDu.x(), listTemplateDu.y(), listTemplateDu.width(),
                                listTemplateDu.height()));

    // Report view: grid lines, whole rows selected, no row numbers, not editable.
    m_list->setShowGrid(true);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setSelectionMode(mode);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setWordWrap(false);
    // Tab goes on to the next control; the arrow keys move inside the list.
    m_list->setTabKeyNavigation(false);
    m_list->verticalHeader()->setVisible(false);
    m_list->horizontalHeader()->setStretchLastSection(false);
    m_list->horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
    m_list->horizontalHeader()->setHighlightSections(false);

    m_list->setColumnCount(int(columns.size()));
    for (int c = 0; c < int(columns.size()); ++c) {
        m_list->setHorizontalHeaderItem(c, CentredItem(QString::fromUtf8(columns[c].heading)));
        m_list->setColumnWidth(c, columns[c].width);
    }
}

void CListPage::SetRowColour(int row, int colour) {
    if (row < 0 || row >= m_list->rowCount()) return;
    for (int c = 0; c < m_list->columnCount(); ++c) {
        QTableWidgetItem* item = m_list->item(row, c);
        if (!item) {
            item = CentredItem(QString());
            m_list->setItem(row, c, item);
        }
        if (c == 0) item->setData(kRowColourRole, colour);
        ApplyColour(item, colour);
    }
}

int CListPage::RowColour(int row) const {
    if (row < 0 || row >= m_list->rowCount()) return 0;
    const QTableWidgetItem* item = m_list->item(row, 0);
    return item ? item->data(kRowColourRole).toInt() : 0;
}

void CListPage::SetRows(const std::vector<std::vector<std::string>>& cells,
                        const std::vector<int>& colours) {
    m_list->setRowCount(0);
    m_list->setRowCount(int(cells.size()));
    for (int r = 0; r < int(cells.size()); ++r) {
        const auto& row = cells[r];
        for (int c = 0; c < int(row.size()) && c < m_list->columnCount(); ++c)
            m_list->setItem(r, c, CentredItem(QString::fromStdString(row[c])));
        SetRowColour(r, r < int(colours.size()) ? colours[r] : 0);
    }
    FitColumnsToRows();
}

// Rows arrive after the columns were sized (a project opens, a tick refreshes): a column
// whose cells are wider than it grows to fit them, so a state or a count never reads "在…".
// Columns never shrink here, so the list does not jump at every refresh.
void CListPage::FitColumnsToRows() {
    if (m_list->rowCount() == 0) return;
    m_list->setUpdatesEnabled(false);
    const int last = m_list->columnCount() - 1;
    for (int c = 0; c < last; ++c) {
        const int need = static_cast<QAbstractItemView*>(m_list)->sizeHintForColumn(c) + 5;
        if (need > m_list->columnWidth(c)) m_list->setColumnWidth(c, need);
    }
    FillLastColumn();
    m_list->setUpdatesEnabled(true);
}

// The last column, sized to its heading, takes the rest of the list's width, so the long
// paths it holds are readable as far as the list allows.
void CListPage::FillLastColumn() {
    const int last = m_list->columnCount() - 1;
    if (last < 0) return;
    int rest = m_list->maximumViewportSize().width();
    if (m_list->verticalScrollBar()->isVisibleTo(m_list))
        rest -= m_list->verticalScrollBar()->sizeHint().width();
    for (int c = 0; c < last; ++c) rest -= m_list->columnWidth(c);
    if (rest > m_list->columnWidth(last)) m_list->setColumnWidth(last, rest);
}

void CListPage::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    const int w = width();
    const int h = height();
    m_list->setGeometry(RectLTRB(2, 2, w, h));
    AdjustListLayout(FontHeightForWidth(w));
}

void CListPage::AdjustListLayout(int h) {
    h = std::clamp(h, 17, 29);

    // Only the height changes; the family and the rest stay those of the list's font.
    auto font = std::make_unique<QFont>(CellHeightFont(m_list->font(), h));
    m_list->setFont(*font);
    // The heading takes the same font; it does not always follow the list's by itself.
    m_list->horizontalHeader()->setFont(*font);
    // The class keeps exactly one font: the one the list now has replaces the old one.
    ClassFont() = std::move(font);

    m_list->setUpdatesEnabled(false);
    QHeaderView* header = m_list->horizontalHeader();
    for (int c = 0; c < m_list->columnCount(); ++c) {
        const int w1 = m_list->rowCount() > 0 ? std::max(0, static_cast<QAbstractItemView*>(m_list)->sizeHintForColumn(c)) : 0;
        const int w2 = header->sectionSizeHint(c);
        m_list->setColumnWidth(c, std::max(w1, w2) + 5);
    }
    FillLastColumn();
    m_list->setUpdatesEnabled(true);
}

// ---- the three pages ----

std::unique_ptr<QFont> CDlgRef::s_font;
std::unique_ptr<QFont> CDlgBaseline::s_font;
std::unique_ptr<QFont> DlgSensorList::s_font;

CDlgRef::CDlgRef(QWidget* parent)
    : CListPage(parent, "CDlgRef", "1004",
                {{"序号", 40}, {"工程名", 80}, {"基准站名", 80}, {"状态", 80},
                 {"更新时间", 100}, {"卫星数", 120}, {"X(m)", 100}, {"Y(m)", 100},
                 {"Z(m)", 100}, {"文件大小(K)", 80}, {"文件路径", 280}},
                QAbstractItemView::ExtendedSelection, QRect(7, 7, 540, 181)),
      m_listRef(List()) {
    resize(DialogUnits(font()).Size(554, 195));
}

CDlgBaseline::CDlgBaseline(QWidget* parent)
    : CListPage(parent, "CDlgBaseline", "1002",
                {{"序号", 80}, {"工程名", 80}, {"基准站名", 80}, {"流动站名", 80},
                 {"状态", 80}, {"更新时间", 100}, {"卫星数", 120}, {"文件大小(K)", 100},
                 {"文件路径", 280}},
                QAbstractItemView::SingleSelection, QRect(7, 7, 541, 182)),
      m_listBaseline(List()) {
    resize(DialogUnits(font()).Size(555, 197));
}

DlgSensorList::DlgSensorList(QWidget* parent)
    : CListPage(parent, "DlgSensorList", "1071",
                {{"序号", 80}, {"工程名", 80}, {"设备名", 80}, {"类型", 100}, {"状态", 80},
                 {"更新时间", 100}, {"数值", 180}, {"文件路径", 280}},
                QAbstractItemView::ExtendedSelection, QRect(7, 7, 295, 162)),
      m_listSensor(List()) {
    resize(DialogUnits(font()).Size(309, 176));
}
