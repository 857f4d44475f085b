/*
 * Wraps a QTabBar as a strip across the top of a plain widget. On every resize the strip is kept
 * at the widget's full width and its own preferred height, and a tab-widget frame is painted below
 * it. Only a user's change of tab reaches SelChange, because InsertItem and SetCurSel run with the
 * bar's signals blocked.
 */
#include "ui/tab_ctrl.h"

#include <QPainter>
#include <QStyleOptionTabWidgetFrame>
#include <QTabBar>

CTabCtrl::CTabCtrl(QWidget* parent) : QWidget(parent), m_bar(new QTabBar(this)) {
    m_bar->setDrawBase(false);
    m_bar->setExpanding(false);
    m_bar->setFocusPolicy(Qt::TabFocus);
    // The new index is dropped; listeners read it back through GetCurSel.
    connect(m_bar, &QTabBar::currentChanged, this, [this](int) { emit SelChange(); });
}

int CTabCtrl::InsertItem(int index, const QString& text) {
    const QSignalBlocker block(m_bar);  // inserting the first tab is no change of tab
    const int i = m_bar->insertTab(index, text);
    m_bar->resize(width(), m_bar->sizeHint().height());
    return i;
}

int CTabCtrl::GetItemCount() const { return m_bar->count(); }

QString CTabCtrl::GetItemText(int index) const { return m_bar->tabText(index); }

int CTabCtrl::GetCurSel() const { return m_bar->currentIndex(); }

void CTabCtrl::SetCurSel(int index) {
    const QSignalBlocker block(m_bar);
    m_bar->setCurrentIndex(index);
}

void CTabCtrl::RaiseBar() { m_bar->raise(); }

void CTabCtrl::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    m_bar->setGeometry(0, 0, width(), m_bar->sizeHint().height());
}

void CTabCtrl::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QStyleOptionTabWidgetFrame opt;
    opt.initFrom(this);
    // The frame starts one pixel above the strip's bottom edge, so the tabs sit on its top line.
    const int top = m_bar->height() - 1;
    opt.rect = QRect(0, top, width(), height() - top);
    opt.tabBarSize = m_bar->size();
    opt.shape = QTabBar::RoundedNorth;
    style()->drawPrimitive(QStyle::PE_FrameTabWidget, &opt, &p, this);
}
