#include <gtest/gtest.h>

#include "platform/codec.h"
#include "service/status_report.h"

TEST(ReportUrl, PlainAsciiTextsStandAsTheyAre) {
    vclock::DateTime t{2024, 3, 5, 14, 22, 10};
    EXPECT_EQ(BuildReportUrl("http://127.0.0.1:8/x?project=", "North", "ABCD", "Online", t, 9, 12),
              "http://127.0.0.1:8/x?project=North&datum_station=ABCD&monitoring_station=ABCD"
              "&type=GNSS&status=Online&time=2024-03-05%2014:22:10&gnss_status=gnss:G09,C12");
    vclock::DateTime m{2024, 12, 31, 0, 0, 5};
    EXPECT_EQ(BuildReportUrl("P", "N-1_x.y", "MON1", "Offline", m, 0, 100),
              "PN-1_x.y&datum_station=MON1&monitoring_station=MON1&type=GNSS&status=Offline"
              "&time=2024-12-31%2000:00:05&gnss_status=gnss:G00,C100");
    // The project name and the ID cannot smuggle parameters into the query.
    EXPECT_EQ(BuildReportUrl("P", "北 N", "a&b=c", "Online", m, 1, 2),
              "P%B1%B1%20N&datum_station=a%26b%3Dc&monitoring_station=a%26b%3Dc&type=GNSS"
              "&status=Online&time=2024-12-31%2000:00:05&gnss_status=gnss:G01,C02");
}

TEST(ReportUrl, BytesAUrlCannotCarryAreEncoded) {
    struct Case { std::string text, encoded; } cases[] = {
        {"A B", "A%20B"},
        {"a&status=Offline", "a%26status%3DOffline"},
        {"x#y%z+q", "x%23y%25z%2Bq"},
        {"ok-._~!$'()*,:@/", "ok-._~!$'()*,:@/"},
        {"\x01\x7f", "%01%7F"},
        {"北京", "%B1%B1%BE%A9"},  // the GBK bytes
    };
    for (const auto& c : cases) EXPECT_EQ(EncodeUrlField(c.text), c.encoded) << c.text;
    EXPECT_EQ(codec::Utf8ToGbk("北京"), "\xB1\xB1\xBE\xA9");
}

// A text that has no GBK form would go out with '?' in its place and name another project
// or station: no URL is made.
TEST(ReportUrl, NoUrlForATextGbkCannotHold) {
    const vclock::DateTime t{2024, 3, 5, 14, 22, 10};
    const struct {
        std::string prefix, project, id;
    } cases[] = {
        {"http://127.0.0.1:8/x?project=", "北区😀", "ABCD"},
        {"http://127.0.0.1:8/x?project=", "North", "Straße"},
        {"http://127.0.0.1:8/监测😀?project=", "North", "ABCD"},
        {"http://127.0.0.1:8/x?project=", "North", "A\xFF"},  // not UTF-8
    };
    for (const auto& c : cases)
        EXPECT_EQ(BuildReportUrl(c.prefix, c.project, c.id, "Online", t, 1, 2), "")
            << c.prefix << " " << c.project << " " << c.id;
    // Chinese that GBK holds goes out as its GBK bytes.
    EXPECT_EQ(BuildReportUrl("P", "北区", "站1", "Offline", t, 1, 2),
              "P%B1%B1%C7%F8&datum_station=%D5%BE1&monitoring_station=%D5%BE1&type=GNSS"
              "&status=Offline&time=2024-03-05%2014:22:10&gnss_status=gnss:G01,C02");
}

TEST(ReportUrl, NinthByteDecides) {
    EXPECT_TRUE(ReportAccepted("{\"code\":1}"));
    EXPECT_TRUE(ReportAccepted("xxxxxxxx1"));
    EXPECT_FALSE(ReportAccepted("xxxxxxxx"));  // 8 bytes
    EXPECT_FALSE(ReportAccepted(""));
    EXPECT_FALSE(ReportAccepted("xxxxxxxx0xxxx"));
}

TEST(ReportUrl, WriteCallbackCollectsEveryByte) {
    std::string body;
    char part1[] = {'a', 0, 'b'};
    EXPECT_EQ(CurlWriteCallback(part1, 1, 3, &body), 3u);
    EXPECT_EQ(CurlWriteCallback(const_cast<char*>("cdef"), 2, 2, &body), 4u);
    EXPECT_EQ(body, std::string("a\0bcdef", 7));
}

// A server that streams without end costs a few bytes, and byte 8 still decides.
TEST(ReportUrl, WriteCallbackKeepsOnlyTheFirstBytesOfALongReply) {
    std::string body;
    std::string part = "xxxxxxxx1" + std::string(1 << 20, 'y');
    for (int i = 0; i < 50; ++i) EXPECT_EQ(CurlWriteCallback(&part[0], 1, part.size(), &body), part.size());
    EXPECT_EQ(body.size(), kReplyBytesKept);
    EXPECT_EQ(body.substr(0, 10), "xxxxxxxx1y");
    EXPECT_TRUE(ReportAccepted(body));
}
