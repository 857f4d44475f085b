// The tab control of the main window: a strip of tabs over an area whose children are the
// pages. The pages are placed by the main window, so this control only draws the strip and
// a frame and reports the change of tab.
#pragma once

#include <QWidget>

class QTabBar;

class CTabCtrl : public QWidget {
    Q_OBJECT
public:
    explicit CTabCtrl(QWidget* parent = nullptr);

    int InsertItem(int index, const QString& text);
    int GetItemCount() const;
    QString GetItemText(int index) const;
    int GetCurSel() const;
    // Selects a tab without notifying the change (a click on a tab notifies it).
    void SetCurSel(int index);
    QTabBar* Bar() const { return m_bar; }
    // Keeps the strip above the pages, which may reach into it.
    void RaiseBar();

signals:
    void SelChange();

protected:
    void resizeEvent(QResizeEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

private:
    QTabBar* m_bar;
};
