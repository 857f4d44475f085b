// The pages on their own: list font and column rule, row colours, the warning lines.
#include <QHeaderView>
#include <QImage>
#include <QTableWidget>

#include "ui/list_pages.h"
#include "ui/other_pages.h"
#include "ui_test_main.h"

namespace {
void ResizeShown(QWidget& page, int w, int h) {
    page.resize(w, h);
    ASSERT_TRUE(uitest::WaitUi([&] { return page.width() == w && page.height() == h; }));
}
}  // namespace

TEST(ListPages, FontFollowsPageWidthClampedAndColumnsFitHeadings) {
    CDlgRef page;
    page.show();
    page.m_listRef->setRowCount(1);
    page.m_listRef->setItem(0, 10, new QTableWidgetItem("/a/rather/long/station/data/folder/"));
    const struct {
        int width, font;
    } cases[] = {{1000, 20}, {849, 17}, {850, 17}, {1499, 29}, {1500, 29}, {0, 17}, {1200, 24}};
    for (const auto& c : cases) {
        ResizeShown(page, c.width, 300);
        // The height asked for is the character cell's, as the list's own font metrics give it.
        EXPECT_TRUE(uitest::CellHeightIs(page.m_listRef->font(), c.font)) << c.width;
        EXPECT_EQ(page.m_listRef->horizontalHeader()->font(), page.m_listRef->font()) << c.width;
        EXPECT_EQ(page.m_listRef->geometry(), QRect(2, 2, c.width - 2, 298)) << c.width;
        QHeaderView* header = page.m_listRef->horizontalHeader();
        for (int col = 0; col < page.m_listRef->columnCount(); ++col)
            EXPECT_GE(page.m_listRef->columnWidth(col), header->sectionSizeHint(col) + 5) << col;
    }
    // The long cell decides its column's width.
    EXPECT_GT(page.m_listRef->columnWidth(10), page.m_listRef->horizontalHeader()->sectionSizeHint(10) + 5);
}

TEST(ListPages, ThousandResizesKeepOneFontPerClass) {
    CDlgBaseline a;
    DlgSensorList b;
    a.show();
    b.show();
    for (int i = 0; i < 1000; ++i) {
        a.resize(850 + i, 200);
        b.resize(850 + (i * 7) % 700, 200);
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
    auto filled = [&] { return header->length() == list->maximumViewportSize().width(); };
    // Sized with no rows, as at start-up: the last column still takes the rest.
    ResizeShown(page, 1000, 300);
    EXPECT_TRUE(filled()) << header->length();
    EXPECT_GT(list->columnWidth(last), header->sectionSizeHint(last) + 5);
    // Rows that come later leave the widths alone; the path column keeps its room.
    const int pathWidth = list->columnWidth(last);
    page.SetRows({{"1", "p", "s1", "温湿度", "离线", "", "", "/home/op/projects/demo/s1/"}}, {2});
    EXPECT_EQ(list->columnWidth(last), pathWidth);
    EXPECT_GE(pathWidth, static_cast<QAbstractItemView*>(list)->sizeHintForColumn(last));
    // In a page too narrow for every column the last one keeps its own width.
    ResizeShown(page, 300, 300);
    EXPECT_EQ(list->columnWidth(last),
              std::max(static_cast<QAbstractItemView*>(list)->sizeHintForColumn(last), header->sectionSizeHint(last)) + 5);
    EXPECT_GT(header->length(), list->maximumViewportSize().width());
}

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
    sensor.SetRowColour(5, 2);   // no such row
    sensor.SetRowColour(-1, 2);
    EXPECT_EQ(sensor.m_listSensor->rowCount(), 2);
    EXPECT_EQ(sensor.RowColour(0), 2);
    sensor.SetRowColour(0, 7);  // back to the list's own colours
    EXPECT_EQ(sensor.RowColour(0), 7);
    EXPECT_EQ(sensor.m_listSensor->item(0, 4)->data(Qt::BackgroundRole), QVariant());
    sensor.SetRowColour(0, 0);
    EXPECT_EQ(sensor.m_listSensor->item(0, 7)->background().color(), QColor(255, 255, 255));
    EXPECT_EQ(sensor.m_listSensor->item(0, 7)->foreground().color(), QColor(0, 0, 0));
}

TEST(OtherPages, WarningLinesFollowTheBottomAndCentre) {
    CDlgIniRec page;
    page.show();
    for (QSize size : {QSize(800, 400), QSize(600, 500)}) {
        ResizeShown(page, size.width(), size.height());
        const QImage img = page.grab().toImage();
        int minX = img.width(), minY = img.height(), maxY = -1;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                const QColor c = img.pixelColor(x, y);
                if (c.red() > 200 && c.green() < 80 && c.blue() < 80) {
                    minX = std::min(minX, x);
                    minY = std::min(minY, y);
                    maxY = std::max(maxY, y);
                }
            }
        const int w = size.width(), b = size.height();
        EXPECT_GE(minX, w / 2) << w;
        EXPECT_LE(minX, w / 2 + 10) << w;
        EXPECT_GE(minY, b - 120) << b;
        EXPECT_LE(minY, b - 110) << b;
        EXPECT_LE(maxY, b - 1) << b;
        EXPECT_GE(maxY, b - 20) << b;
    }
}

TEST(OtherPages, SimQueryUsesThePhoneOfTheChosenStationWithoutBlanks) {
    CCheckPhone page;
    page.SetSimHost("127.0.0.1:9");
    page.OnQuery();  // nothing chosen: nothing opened
    EXPECT_EQ(page.LastAddress(), "");
    page.m_comboReceiver->addItems({"A", "B"});
    page.m_comboPhone->addItems({"1", " 138 0013 8000 "});
    page.m_comboReceiver->setCurrentIndex(1);
    page.m_btnQuery->click();
    EXPECT_EQ(page.LastAddress(), "127.0.0.1:9/iot/iotCesdetailsyekgj.html?cn=13800138000");
}

int main(int argc, char** argv) { return uitest::RunUiTests(argc, argv); }
