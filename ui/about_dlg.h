// The about box: version lines and the change log.
#pragma once

#include <QDialog>
#include <QFont>

class QPushButton;

extern const char* const kChangeLogText;

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);

    QPushButton* m_btnChangeLog;  // 1065
    const QFont& AboutFont() const { return m_fontAbout; }

public slots:
    void OnChangeLog();

protected:
    void paintEvent(QPaintEvent* e) override;  // OnPaint

private:
    QFont m_fontAbout;
};
