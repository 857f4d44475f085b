// The pages on their own: list font and column rule, row colours, the warning lines.
#include <QHeaderView>
#include <QImage>
#include <QTableWidget>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ui/list_pages.h"
#include "ui/other_pages.h"
#include "ui_test_main.h"

namespace {
// Resizes the page, then waits until the widget reports exactly that size, so later geometry
// checks see the finished layout. A failed wait is a fatal gtest failure, but it returns only from
// this helper, so the calling test goes on.
void ResizeShown(QWidget& page, int w, int h) {
    page.resize(w, h);
    ASSERT_TRUE(uitest::WaitUi([&] { return page.width() == w && page.height() == h; }));
}
}  // namespace

// The table fits font = width / 50, rounded down and held between 17 and 29. So 849 gives 16,
// raised to 17; 1499 gives 29; 1500 gives 30, held at 29; 0 gives 17.
TEST(ListPages, FontFollowsPageWidthClampedAndColumnsFitHeadings) {
    CDlgRef page;
    page.show();
    page.m_listRef->setRowCount(1);
    // Column 10 gets a long cell, so at least one column has content wider than its heading. The
    // last check relies on this.
    page.m_listRef->setItem(0, 10, new QTableWidgetItem("/a/rather/long/station/data/folder/"));
    const struct {
        int width, font;
    } cases[] = {{1000, 20}, {849, 17}, {850, 17}, {1499, 29}, {1500, 29}, {0, 17}, {1200, 24}};
    for (const auto& c : cases) {
        ResizeShown(page, c.width, 300);
        // The height asked for is the character cell's, as the list's own font metrics give it.
        EXPECT_TRUE(uitest::CellHeightIs(page.m_listRef->font(), c.font)) << c.width;
        EXPECT_EQ(page.m_listRef->horizontalHeader()->font(), page.m_listRef->font()) << c.width;
        // The list sits 2 px in from the page's top left. For a 300 px tall page it is 298 px high
        // and c.width - 2 wide.
        EXPECT_EQ(page.m_listRef->geometry(), QRect(2, 2, c.width - 2, 298)) << c.width;
        QHeaderView* header = page.m_listRef->horizontalHeader();
        for (int col = 0; col < page.m_listRef->columnCount(); ++col)
            EXPECT_GE(page.m_listRef->columnWidth(col), header->sectionSizeHint(col) + 5) << col;
    }
    // The long cell decides its column's width.
    EXPECT_GT(page.m_listRef->columnWidth(10), page.m_listRef->horizontalHeader()->sectionSizeHint(10) + 5);
}

// Width i of page a runs from 850 to 1849. Page b's width cycles through 850 + (i * 7) % 700,
// which stays within 850..1549. ListFont() is read once per class, so both pages of a class must
// end with that single shared font. Page a ends at 1849, above the 29 clamp.
TEST(ListPages, ThousandResizesKeepOneFontPerClass) {
    CDlgBaseline a;
    DlgSensorList b;
    a.show();
    b.show();
    for (int i = 0; i < 1000; ++i) {
        a.resize(850 + i, 200);
        b.resize(850 + (i * 7) % 700, 200);
        // Lets each resize be handled before the next one, so every step really re-lays out the
        // lists.
        QCoreApplication::processEvents();
    }
    ASSERT_NE(CDlgBaseline::ListFont(), nullptr);
    ASSERT_NE(DlgSensorList::ListFont(), nullptr);
    EXPECT_EQ(*CDlgBaseline::ListFont(), a.m_listBaseline->font());
    EXPECT_EQ(*DlgSensorList::ListFont(), b.m_listSensor->font());
    EXPECT_TRUE(uitest::CellHeightIs(a.m_listBaseline->font(), 29));
}

TEST(ListPages, LastColumnFillsTheRestOfTheList) {
    DlgSensorList page;
    page.show();
    QTableWidget* list = page.m_listSensor;
    QHeaderView* header = list->horizontalHeader();
    const int last = list->columnCount() - 1;
    // True when the headings together span exactly the width the viewport can show, with no gap
    // after the last column.
    auto filled = [&] { return header->length() == list->maximumViewportSize().width(); };
    // Sized with no rows, as at start-up: the last column still takes the rest.
    ResizeShown(page, 1000, 300);
    EXPECT_TRUE(filled()) << header->length();
    EXPECT_GT(list->columnWidth(last), header->sectionSizeHint(last) + 5);
    // Rows that come later widen the columns their cells overrun, so the state and the
    // counts read whole; the last column still takes the rest and holds its path whole.
    const std::vector<int> before = [&] {
        std::vector<int> w;
        for (int c = 0; c <= last; ++c) w.push_back(list->columnWidth(c));
        return w;
    }();
    // The second argument gives one colour code per row, which RowColour reads back in
    // RowColoursAndSelectionModes. This row's cells are wider than the empty columns were.
    page.SetRows({{"1", "p", "s1", "温湿度", "离线", "2026-12-14 09:51:13", "G:12 C:10 R:8 E:7",
                   "/home/op/projects/demo/s1/"}},
                 {2});
    for (int c = 0; c < last; ++c) {
        // The cast reaches QAbstractItemView's public sizeHintForColumn, which QTableView
        // redeclares as protected. Virtual dispatch still runs the table's own version.
        EXPECT_GE(list->columnWidth(c), static_cast<QAbstractItemView*>(list)->sizeHintForColumn(c)) << c;
        // Widths only grow when rows arrive; no column may shrink below its start-up width.
        EXPECT_GE(list->columnWidth(c), before[c]) << c;
    }
    EXPECT_GE(header->length(), list->maximumViewportSize().width());
    EXPECT_GE(list->columnWidth(last), static_cast<QAbstractItemView*>(list)->sizeHintForColumn(last));
    // A later refresh with narrower cells leaves the widths as they are.
    const int pathWidth = list->columnWidth(last);
    // Same path, but the empty time and counts cells give narrower content, and the colour code
    // changes from 2 to 1.
    page.SetRows({{"1", "p", "s1", "温湿度", "在线", "", "", "/home/op/projects/demo/s1/"}}, {1});
    EXPECT_EQ(list->columnWidth(last), pathWidth);
    // In a page too narrow for every column the last one keeps its own width.
    ResizeShown(page, 300, 300);
    // At 300 px the columns cannot all fit. The last column's width is then the larger of its
    // content hint and its heading hint, plus the same 5 px margin, and the header overruns the
    // viewport.
    EXPECT_EQ(list->columnWidth(last),
              std::max(static_cast<QAbstractItemView*>(list)->sizeHintForColumn(last), header->sectionSizeHint(last)) + 5);
    EXPECT_GT(header->length(), list->maximumViewportSize().width());
}

// Only the CR LF pair becomes a newline. A lone CR shows as U+240D and a lone LF as U+240A, the
// Unicode control pictures. "\r\r\n\n" traces as: lone CR, then a pair, then a lone LF. "\n\r" is
// out of order, so it is not a pair.
TEST(OtherPages, ReceiveBoxBreaksLinesAtCrLfOnly) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"abc\r\n", "abc\n"},
        {"a\rb\r\n", "a\u240Db\n"},
        {"a\nb\r\n", "a\u240Ab\n"},
        {"\r\r\n\n", "\u240D\n\u240A"},
        {"\n\r", "\u240A\u240D"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReceiveBoxText(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

// The ref and sensor lists allow extended selection, while the baseline list allows one row at a
// time.
TEST(ListPages, RowColoursAndSelectionModes) {
    CDlgRef ref;
    CDlgBaseline baseline;
    DlgSensorList sensor;
    EXPECT_EQ(ref.m_listRef->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(baseline.m_listBaseline->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(sensor.m_listSensor->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(ref.m_listRef->columnCount(), 11);
    EXPECT_EQ(baseline.m_listBaseline->columnCount(), 9);
    EXPECT_EQ(sensor.m_listSensor->columnCount(), 8);

    sensor.SetRows({{"1", "p", "s1"}, {"2", "p", "s2"}}, {2, 1});
    // Rows 5 and -1 do not exist. The row count and row 0's colour must come through unchanged.
    sensor.SetRowColour(5, 2);   // no such row
    sensor.SetRowColour(-1, 2);
    EXPECT_EQ(sensor.m_listSensor->rowCount(), 2);
    EXPECT_EQ(sensor.RowColour(0), 2);
    sensor.SetRowColour(0, 7);  // back to the list's own colours
    EXPECT_EQ(sensor.RowColour(0), 7);
    // Code 7 leaves no background data on the item, so the table's own palette shows.
    EXPECT_EQ(sensor.m_listSensor->item(0, 4)->data(Qt::BackgroundRole), QVariant());
    sensor.SetRowColour(0, 0);
    // Code 0 is checked on the last column (7): white background, black text.
    EXPECT_EQ(sensor.m_listSensor->item(0, 7)->background().color(), QColor(255, 255, 255));
    EXPECT_EQ(sensor.m_listSensor->item(0, 7)->foreground().color(), QColor(0, 0, 0));
}

TEST(OtherPages, WarningLinesFollowTheBottomAndCentre) {
    CDlgIniRec page;
    page.show();
    for (QSize size : {QSize(800, 400), QSize(600, 500)}) {
        ResizeShown(page, size.width(), size.height());
        const QImage img = page.grab().toImage();
        // If no pixel matches, minX stays at the image width and the first bound fails. So an
        // empty image cannot pass.
        int minX = img.width(), minY = img.height(), maxY = -1;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                const QColor c = img.pixelColor(x, y);
                // Counts only strongly red pixels, taken to belong to the warning lines.
                if (c.red() > 200 && c.green() < 80 && c.blue() < 80) {
                    minX = std::min(minX, x);
                    minY = std::min(minY, y);
                    maxY = std::max(maxY, y);
                }
            }
        const int w = size.width(), b = size.height();
        EXPECT_GE(minX, w / 2) << w;
        EXPECT_LE(minX, w / 2 + 10) << w;
        // For 800x400 the red box must start at x 400..410, its top must lie at y 280..290, and
        // its bottom at y 380..399. So the lines follow the bottom edge and the centre as the page
        // resizes.
        EXPECT_GE(minY, b - 120) << b;
        EXPECT_LE(minY, b - 110) << b;
        EXPECT_LE(maxY, b - 1) << b;
        EXPECT_GE(maxY, b - 20) << b;
    }
}

TEST(OtherPages, SimQueryUsesThePhoneOfTheChosenStationWithoutBlanks) {
    CCheckPhone page;
    page.SetSimHost("127.0.0.1:9");
    // With no receiver chosen, no address is recorded.
    page.OnQuery();  // nothing chosen: nothing opened
    EXPECT_EQ(page.LastAddress(), "");
    page.m_comboReceiver->addItems({"A", "B"});
    page.m_comboPhone->addItems({"1", " 138 0013 8000 "});
    // Choosing receiver 1 picks phone entry 1. Its spaces, inner and outer, are dropped before the
    // number goes into the query string.
    page.m_comboReceiver->setCurrentIndex(1);
    page.m_btnQuery->click();
    EXPECT_EQ(page.LastAddress(), "127.0.0.1:9/iot/iotCesdetailsyekgj.html?cn=13800138000");
}

namespace {
// A one-page web server on loopback: answers every request with a page titled by the
// request's target, and remembers the targets asked for.
class LoopbackPageServer {
public:
    // The port is left at zero, so bind picks a free loopback port and getsockname reads it back.
    // If any step fails, the constructor returns with m_port 0 and no thread, which the test's
    // Port() check catches.
    LoopbackPageServer() {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(m_fd, 8) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    // m_stop is set before the join, so Serve leaves its loop within one 100 ms poll. Only then is
    // the listening socket closed.
    ~LoopbackPageServer() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        close(m_fd);
    }
    int Port() const { return m_port; }
    // Returns a copy taken under m_lock, since Serve appends from its own thread.
    std::vector<std::string> Targets() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_targets;
    }

private:
    void Serve() {
        // Stops serving after 120 s even if the destructor never runs.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!m_stop && std::chrono::steady_clock::now() < end) {
            pollfd p{m_fd, POLLIN, 0};
            // The 100 ms timeout keeps the loop checking m_stop and the deadline between
            // connections.
            if (poll(&p, 1, 100) <= 0) continue;
            const int c = accept(m_fd, nullptr, nullptr);
            if (c < 0) continue;
            timeval tv{5, 0};
            // A client that sends nothing can hold the loop for at most 5 s.
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::string req;
            char buf[2048];
            ssize_t n;
            // Reads until the blank line ending the headers, 64 KiB, or the peer closing or timing
            // out. Any body is ignored.
            while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536 &&
                   (n = recv(c, buf, sizeof buf, 0)) > 0)
                req.append(buf, size_t(n));
            // The target lies between the first two spaces of the request line. "GET /a?cn=1
            // HTTP/1.1" gives "/a?cn=1"; a line without two spaces gives "".
            const size_t sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
            const std::string target =
                sp1 != std::string::npos && sp2 != std::string::npos ? req.substr(sp1 + 1, sp2 - sp1 - 1) : "";
            {
                std::lock_guard<std::mutex> g(m_lock);
                m_targets.push_back(target);
            }
            const std::string body = "<html><head><title>page " + target + "</title></head><body>ok</body></html>";
            const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            // MSG_NOSIGNAL turns a write to an already closed client into an error return instead
            // of SIGPIPE.
            send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            close(c);
        }
    }
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::vector<std::string> m_targets;
    std::thread m_thread;
};
}  // namespace

// The browser does not exist until the page is first shown.
TEST(OtherPages, SimBrowserIsMadeOnFirstShowAndLoadsTheServicePage) {
    LoopbackPageServer server;
    ASSERT_NE(server.Port(), 0);
    CCheckPhone page;
    EXPECT_EQ(page.m_browser, nullptr);
    page.resize(800, 500);
    page.show();
    ASSERT_NE(page.m_browser, nullptr);
    // In an 800x500 page the browser sits 2 px in from the top left. It is 2 px shorter than the
    // page and 102 px narrower.
    EXPECT_EQ(page.m_browser->geometry(), QRect(2, 2, 698, 498));
    page.SetSimHost(QStringLiteral("127.0.0.1:%1").arg(server.Port()));
    page.m_comboReceiver->addItems({"A"});
    page.m_comboPhone->addItems({"138 0013"});
    page.m_comboReceiver->setCurrentIndex(0);
    page.m_btnQuery->click();
    // The server titles its page with the request target, so the title proves which address the
    // browser loaded. "138 0013" loses its space.
    const QString want = "page /iot/iotCesdetailsyekgj.html?cn=1380013";
    // Loading a real page can be slow, so this wait allows up to 90 s.
    EXPECT_TRUE(uitest::WaitUi([&] { return page.m_browser->property("title").toString() == want; }, 90000))
        << page.m_browser->property("title").toString().toStdString();
}

int main(int argc, char** argv) { return uitest::RunUiTests(argc, argv); }
