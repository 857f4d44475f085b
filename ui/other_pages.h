// The pages of tabs 3 to 5: send command, SIM-card status, initialise receiver.
#pragma once

#include <QComboBox>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>


// What the receive box shows for a run of bytes that are no text.
inline constexpr QChar kNoTextMark = QChar(0x00B7);
// The receive box's text for received text: line breaks at CR LF only, each run of bytes
// that are no text shown as kNoTextMark.
QString ReceiveBoxText(const QString& text);

// Tab 3: a station chooser, a command line and the box that echoes what the chosen
// station sends.
class DlgSendCMD : public QWidget {
    Q_OBJECT
public:
    explicit DlgSendCMD(QWidget* parent = nullptr);

    QComboBox* m_comboReceiver;     // 1055
    QLineEdit* m_editCommand;       // 1056
    QPlainTextEdit* m_editReceive;  // 1057
    QPushButton* m_btnClear;        // 1060

    // Appends text at the end of the receive box and scrolls to it.
    void AppendReceive(const QString& text);

public slots:
    void OnClear();

protected:
    void resizeEvent(QResizeEvent* e) override;  // OnSize
};

// Tab 4: the outside SIM-card service's page for a chosen station's phone number.
class CCheckPhone : public QWidget {
    Q_OBJECT
public:
    explicit CCheckPhone(QWidget* parent = nullptr);

    QComboBox* m_comboReceiver;  // 1055
    // 1061. Made when the page first shows or a query needs it: most operators never
    // open this tab, and the browser engine costs start-up time and much memory.
    QWidget* m_browser = nullptr;
    QComboBox* m_comboPhone;     // 1062, never shown: phone of each station in m_comboReceiver
    QPushButton* m_btnQuery;     // 1064
    QLineEdit* m_editLabel;      // 1056

    // The SIM-card service's host (setting SimHost).
    void SetSimHost(const QString& host) { m_strSimHost = host; }
    // The address the last query opened.
    QString LastAddress() const { return m_strLastAddress; }

public slots:
    void OnQuery();

    // Makes the browser if it does not exist yet; returns it, or null when the browser
    // module cannot be loaded.
    QWidget* Browser();

protected:
    void resizeEvent(QResizeEvent* e) override;  // OnSize
    void showEvent(QShowEvent* e) override;

private:
    void PlaceControls();

    bool m_sized = false;  // a resize has laid the controls out
    QString m_strSimHost;
    QString m_strLastAddress;
};

// Tab 5: a station chooser and a warning not to initialise one receiver often.
class CDlgIniRec : public QWidget {
    Q_OBJECT
public:
    explicit CDlgIniRec(QWidget* parent = nullptr);

    QComboBox* m_comboReceiver;  // 1066

protected:
    void paintEvent(QPaintEvent* e) override;  // OnPaint

private:
    QFont m_fontWarning;
};
