#include "ui/other_pages.h"

#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QUrl>
#include <QCoreApplication>
#include <QLibrary>
#include <cstdio>

#include "ui/dialog_units.h"

namespace {
// Long enough for a good look at a station's output; the oldest lines go first, so a
// station streaming for hours cannot grow the box without bound.
constexpr int kReceiveLines = 5000;

QLabel* TemplateLabel(QWidget* parent, const QString& text, const QRect& place) {
    auto* label = new QLabel(text, parent);
    label->setGeometry(place);
    return label;
}

// A drop-down list is as high as its closed box; the template's height is the list's.
QRect ComboPlace(const QComboBox* combo, const QRect& templatePlace) {
    return QRect(templatePlace.topLeft(), QSize(templatePlace.width(), combo->sizeHint().height()));
}
}  // namespace

// ---- send command ----

DlgSendCMD::DlgSendCMD(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("DlgSendCMD"));
    setFont(TemplateFont(8));
    DialogUnits du(font());
    resize(du.Size(565, 176));

    TemplateLabel(this, QStringLiteral("接收机："), du.Rect(6, 14, 33, 8));
    TemplateLabel(this, QStringLiteral("命  令："), du.Rect(6, 31, 33, 8));
    TemplateLabel(this, QStringLiteral("接收区："), du.Rect(6, 50, 33, 8));

    m_comboReceiver = new QComboBox(this);
    m_comboReceiver->setObjectName(QStringLiteral("1055"));
    m_comboReceiver->setGeometry(ComboPlace(m_comboReceiver, du.Rect(55, 12, 157, 111)));

    m_editCommand = new QLineEdit(this);
    m_editCommand->setObjectName(QStringLiteral("1056"));
    m_editCommand->setGeometry(du.Rect(55, 29, 239, 12));

    m_editReceive = new QPlainTextEdit(this);
    m_editReceive->setObjectName(QStringLiteral("1057"));
    m_editReceive->setReadOnly(true);
    // Lines are not wrapped and the box has no horizontal scroll bar: it scrolls sideways
    // only with the caret.
    m_editReceive->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_editReceive->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_editReceive->setTextInteractionFlags(Qt::TextSelectableByMouse |
                                           Qt::TextSelectableByKeyboard);
    m_editReceive->setMaximumBlockCount(kReceiveLines);
    m_editReceive->setGeometry(du.Rect(22, 66, 334, 94));
    m_editReceive->setPlainText(QString());

    m_btnClear = new QPushButton(QStringLiteral("清空"), this);
    m_btnClear->setObjectName(QStringLiteral("1060"));
    // Enter belongs to the main window, which ignores it.
    m_btnClear->setAutoDefault(false);
    m_btnClear->setGeometry(du.Rect(508, 49, 50, 14));
    connect(m_btnClear, &QPushButton::clicked, this, &DlgSendCMD::OnClear);
}

void DlgSendCMD::OnClear() { m_editReceive->setPlainText(QString()); }

namespace {
// A byte the text does not hold as a character: one the codec kept because it begins no
// GBK character (U+EF80..U+EFFF), or a control byte other than tab, CR and LF.
bool IsNoText(QChar c) {
    const char16_t u = c.unicode();
    if (u >= 0xEF80 && u <= 0xEFFF) return true;
    if (u == '\t' || u == '\r' || u == '\n') return false;
    return u < 0x20 || u == 0x7F;
}
}  // namespace

QString ReceiveBoxText(const QString& text) {
    // Only CR LF ends a line here, as in the edit box the operators know. A lone CR or LF
    // (frequent in binary receiver output) stays on its line, shown by its control picture.
    // Whole RTCM frames never get here (the intake leaves them out); other binary bytes,
    // a frame cut by a block's edge among them, are no text to read: each run of such
    // bytes shows as one neutral mark, so that a station's text answers stay readable
    // among its data blocks.
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QChar('\r') && i + 1 < text.size() && text[i + 1] == QChar('\n')) {
            out += QChar('\n');
            ++i;
        } else if (c == QChar('\r')) {
            out += QChar(0x240D);
        } else if (c == QChar('\n')) {
            out += QChar(0x240A);
        } else if (IsNoText(c)) {
            out += kNoTextMark;
            while (i + 1 < text.size() && IsNoText(text[i + 1])) ++i;
        } else {
            out += c;
        }
    }
    return out;
}

void DlgSendCMD::AppendReceive(const QString& text) {
    const QString t = ReceiveBoxText(text);
    m_editReceive->moveCursor(QTextCursor::End);
    m_editReceive->insertPlainText(t);
    m_editReceive->moveCursor(QTextCursor::End);
    m_editReceive->verticalScrollBar()->setValue(m_editReceive->verticalScrollBar()->maximum());
}

void DlgSendCMD::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    const int w = width();
    const int h = height();
    m_editReceive->setGeometry(RectLTRB(2, 110, w - 2, h));
    m_comboReceiver->setGeometry(RectLTRB(62, 20, w - 2, 40));
    m_editCommand->setGeometry(RectLTRB(62, 50, w - 2, 70));
    m_btnClear->setGeometry(RectLTRB(w - 82, 80, w - 2, 100));
}

// ---- SIM card ----

CCheckPhone::CCheckPhone(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("CCheckPhone"));
    setFont(TemplateFont(8));
    DialogUnits du(font());
    resize(du.Size(309, 176));

    m_comboReceiver = new QComboBox(this);
    m_comboReceiver->setObjectName(QStringLiteral("1055"));
    m_comboReceiver->setGeometry(ComboPlace(m_comboReceiver, du.Rect(7, 50, 54, 75)));

    m_comboPhone = new QComboBox(this);
    m_comboPhone->setObjectName(QStringLiteral("1062"));
    m_comboPhone->setGeometry(ComboPlace(m_comboPhone, du.Rect(120, 23, 111, 30)));
    m_comboPhone->hide();

    m_btnQuery = new QPushButton(QStringLiteral("查询"), this);
    m_btnQuery->setObjectName(QStringLiteral("1064"));
    m_btnQuery->setAutoDefault(false);
    m_btnQuery->setGeometry(du.Rect(7, 19, 50, 14));
    connect(m_btnQuery, &QPushButton::clicked, this, &CCheckPhone::OnQuery);

    m_editLabel = new QLineEdit(this);
    m_editLabel->setObjectName(QStringLiteral("1056"));
    m_editLabel->setReadOnly(true);
    m_editLabel->setFrame(false);
    m_editLabel->setGeometry(du.Rect(7, 76, 40, 14));
    m_editLabel->setText(QStringLiteral("接收机："));
}

void CCheckPhone::OnQuery() {
    const int index = m_comboReceiver->currentIndex();
    if (index < 0) return;
    QString phone = m_comboPhone->itemText(index);
    phone.remove(QChar(' '));
    // The number comes from the project file: encoded, it stays the value of cn and can
    // neither end the query nor add a parameter, a fragment or another host.
    const QString number = QString::fromLatin1(QUrl::toPercentEncoding(phone, "+"));
    m_strLastAddress = m_strSimHost + QStringLiteral("/iot/iotCesdetailsyekgj.html?cn=") + number;
    // The address has no scheme; let the browser complete it as it would a typed one.
    if (QWidget* browser = Browser())
        browser->setProperty("url", QUrl::fromUserInput(m_strLastAddress));
}

namespace {
using CreateBrowserFn = QWidget* (*)(QWidget*);

// Loading the engine after the application started is what this program means to do;
// the engine's advice to start it earlier is not for the operator's terminal.
QtMessageHandler g_previousHandler = nullptr;

void QuietEngineAdvice(QtMsgType type, const QMessageLogContext& context, const QString& msg) {
    if (msg.startsWith(QStringLiteral("Qt WebEngine seems to be initialized from a plugin"))) return;
    if (g_previousHandler)
        g_previousHandler(type, context, msg);
    else
        qt_message_output(type, context, msg);
}

CreateBrowserFn BrowserFactory() {
    static CreateBrowserFn create = [] {
        g_previousHandler = qInstallMessageHandler(QuietEngineAdvice);
        struct Restore {
            ~Restore() { qInstallMessageHandler(g_previousHandler); }
        } restore;
        for (const QString& dir : {QCoreApplication::applicationDirPath(),
                                   QStringLiteral(VELTMOOR_BROWSER_BUILD_DIR)}) {
            QLibrary module(dir + QStringLiteral("/veltmoor_browser"));
            if (auto fn = reinterpret_cast<CreateBrowserFn>(module.resolve("VeltmoorCreateBrowser")))
                return fn;
        }
        std::fprintf(stderr, "veltmoor: the SIM page's browser module (veltmoor_browser.so) "
                             "cannot be loaded\n");
        return CreateBrowserFn(nullptr);
    }();
    return create;
}
}  // namespace

QWidget* CCheckPhone::Browser() {
    if (!m_browser) {
        const CreateBrowserFn create = BrowserFactory();
        if (!create) return nullptr;
        m_browser = create(this);
        m_browser->setObjectName(QStringLiteral("1061"));
        PlaceControls();
        m_browser->show();
    }
    return m_browser;
}

void CCheckPhone::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    Browser();
}

void CCheckPhone::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    m_sized = true;
    PlaceControls();
}

void CCheckPhone::PlaceControls() {
    // Until the page's first resize the controls keep their template places.
    if (!m_sized) {
        if (m_browser) m_browser->setGeometry(DialogUnits(font()).Rect(92, 35, 196, 124));
        return;
    }
    const int w = width();
    const int h = height();
    if (m_browser) m_browser->setGeometry(RectLTRB(2, 2, w - 100, h));
    m_btnQuery->setGeometry(RectLTRB(w - 95, 5, w - 2, 40));
    m_editLabel->setGeometry(RectLTRB(w - 95, 55, w - 2, 75));
    m_comboReceiver->setGeometry(ComboPlace(m_comboReceiver, RectLTRB(w - 95, 80, w - 2, h)));
}

// ---- initialise receiver ----

CDlgIniRec::CDlgIniRec(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("CDlgIniRec"));
    setFont(TemplateFont(8));
    DialogUnits du(font());
    resize(du.Size(487, 246));

    TemplateLabel(this, QStringLiteral("接收机："), du.Rect(17, 17, 39, 12));
    m_comboReceiver = new QComboBox(this);
    m_comboReceiver->setObjectName(QStringLiteral("1066"));
    m_comboReceiver->setGeometry(ComboPlace(m_comboReceiver, du.Rect(57, 14, 93, 154)));

    // "宋体" is rarely on this platform; the CJK families after it stand in for it.
    m_fontWarning.setFamilies({QStringLiteral("宋体"), QStringLiteral("SimSun"),
                               QStringLiteral("WenQuanYi Micro Hei")});
    m_fontWarning.setStyleHint(QFont::Serif);
    m_fontWarning.setWeight(QFont::Normal);
    m_fontWarning = CellHeightFont(m_fontWarning, 30);
}

void CDlgIniRec::paintEvent(QPaintEvent* e) {
    QWidget::paintEvent(e);
    QPainter p(this);
    p.setFont(m_fontWarning);
    p.setPen(QColor(255, 0, 0));
    const QRect r = rect();
    const int x = int(r.width() / 2.0);
    const int b = r.bottom() + 1;
    const QFontMetrics fm(m_fontWarning);
    // Left-top alignment: each y is the top of its line.
    const struct {
        int dy;
        const char* text;
    } lines[] = {{120, "注意:"}, {80, "每台接收机只需初始化一次!"}, {40, "请不要频繁初始化同一台接收机!"}};
    for (const auto& line : lines)
        p.drawText(x, b - line.dy + fm.ascent(), QString::fromUtf8(line.text));
}
