/*
 * Checks the debug log against exact expected text, and the reading of its settings from an INI
 * file. The log fixture replaces both clocks with functions that return globals, so a test moves
 * time by hand and can predict every stamp, while a capture scope collects the lines that leave
 * the log. Lines leave on a flush or once the queue grows too large, and the end line follows when
 * the log object is destroyed, so the inner blocks decide whether a test sees it. The settings
 * fixture writes a small INI, reads it and deletes it.
 */
#include "api/client_log.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/client_log_settings.h"
#include "support/log_capture_scope.h"

namespace {

using velko_rp1210::CDebug;

// Injected clocks: the monotonic time advances by what the test sets.
int64_t g_nanos = 0;
int g_hour = 13;
int g_minute = 5;

int64_t TestNanos() { return g_nanos; }

// Fills a fixed date and takes only hour and minute from the globals, so the expected text is the
// same on any machine and in any time zone.
bool TestLocalTime(struct tm* out) {
    *out = {};
    out->tm_wday = 1;  // Monday
    out->tm_mon = 0;   // January
    out->tm_mday = 2;
    out->tm_hour = g_hour;
    out->tm_min = g_minute;
    out->tm_sec = 9;
    return true;
}

class ClientLog : public ::testing::Test {
protected:
    // The globals outlive a test, so they are reset here. The clocks must be in place before a
    // test builds its CDebug, because construction already stamps the start line.
    void SetUp() override {
        // A start other than zero shows that stamps count from the log's construction: 5 s on the
        // clock is still written as 000000.000000.
        g_nanos = 5000000000LL;
        g_hour = 13;
        g_minute = 5;
        CDebug::SetClocks(&TestNanos, &TestLocalTime);
    }
    void TearDown() override { CDebug::SetClocks(nullptr, nullptr); }

    std::vector<std::string> Lines() const { return m_capture.Texts("RP1210_LOG"); }

    velko_test::LogCaptureScope m_capture;
};

TEST_F(ClientLog, WritesTheStartLineTheQueuedLinesAndTheEndLineExactly) {
    {
        CDebug log(4, nullptr, 0, 0, 0);
        g_nanos += 1500000;  // 1.5 ms
        log.MsgLog(L"Connect() ID = 00\r\n");
        g_nanos += 2250000000LL;
        log.MsgLog(L"second\r\n");
        EXPECT_TRUE(Lines().empty());  // nothing leaves before a flush
        log.FlushLog();
        g_nanos += 250000;
    }
    // The first number is the time since construction, the bracketed one the time since the
    // previous line: 1.5 ms + 2250 ms gives 2.251500 (2.250000), and 0.25 ms more gives 2.251750
    // (0.000250).
    std::vector<std::string> expected = {
        "000000.000000 (000.000000)  Recording Start: Mon Jan  2 01:05:09 PM\r\n",
        "000000.001500 (000.001500)  Connect() ID = 00\r\n",
        "000002.251500 (002.250000)  second\r\n",
        "000002.251750 (000.000250)  Recording End: Mon Jan  2 01:05:09 PM\r\n\r\n",
    };
    EXPECT_EQ(Lines(), expected);
    for (const auto& line : m_capture.Lines()) EXPECT_EQ(line.prio, 3);
}

TEST_F(ClientLog, TwelveHourClock) {
    struct Case { int hour; int minute; const char* text; };
    // Hours 0 and 12 are both written as 12 and differ only in AM or PM; 13 becomes 01.
    const Case cases[] = {
        {0, 30, "Mon Jan  2 12:30:09 AM\r\n"}, {11, 59, "Mon Jan  2 11:59:09 AM\r\n"},
        {12, 0, "Mon Jan  2 12:00:09 PM\r\n"}, {13, 5, "Mon Jan  2 01:05:09 PM\r\n"},
        {23, 1, "Mon Jan  2 11:01:09 PM\r\n"},
    };
    for (const Case& c : cases) {
        g_hour = c.hour;
        g_minute = c.minute;
        struct tm local;
        TestLocalTime(&local);
        wchar_t out[64];
        velko_rp1210::FormatLogTime(local, out, 64);
        EXPECT_EQ(std::wstring(out), std::wstring(c.text, c.text + strlen(c.text))) << c.hour;
    }
}

TEST_F(ClientLog, FrameLinesWithAndWithoutPrefix) {
    {
        CDebug log(4, nullptr, 0, 0, 0);
        const unsigned char bytes[] = {0x01, 0x02, 0x0A};
        // A space is put between prefix and bytes, so a prefix that itself ends in a space shows
        // two.
        log.FrameLog(bytes, 3, L"Tx() Data: ");
        log.FrameLog(bytes, 3, nullptr);
        // Null data writes no line at all, while a length of zero still writes the prefix alone.
        log.FrameLog(nullptr, 3, L"never");
        log.FrameLog(bytes, 0, L"empty");
        log.FlushLog();
        // Read while the log is alive, so the count is the start line plus three frame lines,
        // without an end line.
        std::vector<std::string> lines = Lines();
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[1], "000000.000000 (000.000000)  Tx() Data:  01 02 0A\r\n");
        EXPECT_EQ(lines[2], "000000.000000 (000.000000)  01 02 0A\r\n");
        EXPECT_EQ(lines[3], "000000.000000 (000.000000)  empty\r\n");
    }
}

TEST_F(ClientLog, SizeLimitKeepsTheCrossingLineAndDropsTheRest) {
    std::wstring text(200, L'a');
    text += L"\r\n";
    // Every line is 28 stamp characters + 202.
    {
        CDebug log(1, nullptr, 0, 1024, 0);  // the start line takes 28 + 44
        for (int i = 0; i < 10; ++i) log.MsgLog(text.c_str());
        log.FlushLog();
    }
    // 72 + 4 x 230 = 992 < 1024: the fifth line crosses and is kept, then none.
    std::vector<std::string> lines = Lines();
    // The log is destroyed by now, so six lines also mean that the end line was dropped once the
    // limit had been crossed.
    EXPECT_EQ(lines.size(), 1u + 5u);
}

TEST_F(ClientLog, NoLimitDropsNothingAndLargeQueuesFlushThemselves) {
    std::wstring text(1000, L'b');
    CDebug log(1, nullptr, 0, 0, 0);
    for (int i = 0; i < 70; ++i) log.MsgLog(text.c_str());
    // 72 + 64 x 1028 characters exceed 65535: the start line and 64 lines
    // went out without a flush.
    EXPECT_EQ(Lines().size(), 65u);
    log.FlushLog();
    // The six lines still queued after the 64th follow on the flush, giving 65 + 6.
    EXPECT_EQ(Lines().size(), 71u);
}

TEST_F(ClientLog, UpdateChangesSettingsNotTheLimit) {
    CDebug log(1, nullptr, 0, 2048, 0);
    log.UpdateCurrentSettings(4, 1, 1);
    EXPECT_EQ(log.Level(), 4);
    EXPECT_EQ(log.Mode(), 1);
    EXPECT_EQ(log.ReceiveFilter(), 1);
    EXPECT_EQ(log.SizeLimit(), 2048u);
}

// The settings of the diagnostic INI.
class ClientLogSettingsTest : public ::testing::Test {
protected:
    bool Read(const std::string& body, velko_rp1210::ClientLogSettings* settings) {
        // The running test's name goes into the path, so tests do not share a file.
        std::string path = ::testing::TempDir() + "diag_" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".ini";
        FILE* f = fopen(path.c_str(), "w");
        fputs(body.c_str(), f);
        fclose(f);
        std::wstring wide(path.begin(), path.end());
        bool ok = velko_rp1210::ReadClientLogSettings(wide.c_str(), settings);
        remove(path.c_str());
        return ok;
    }
};

TEST_F(ClientLogSettingsTest, AcceptedKeys) {
    velko_rp1210::ClientLogSettings s{};
    ASSERT_TRUE(Read("[VendorInformation]\nDebugLevel=4\nDebugFile=x.log\nDebugMode=1\n"
                     "DebugFileSize=0\nDebugRxFilter=1\n", &s));
    EXPECT_EQ(s.nLevel, 4);
    EXPECT_EQ(s.nMode, 1);
    EXPECT_EQ(s.nSizeLimit, 0u);
    EXPECT_EQ(s.nReceiveFilter, 1);
    // The struct still holds size 0 and filter 1 from the first read, so both values below must
    // have been written anew: a missing size gives the default, and a filter of 2 reads as 0.
    ASSERT_TRUE(Read("[VendorInformation]\nDebugLevel=1\nDebugFile=x\nDebugMode=0\nDebugRxFilter=2\n", &s));
    EXPECT_EQ(s.nSizeLimit, 1048576u);
    EXPECT_EQ(s.nReceiveFilter, 0);
    // The size is given in units of 1024: 3 x 1024 = 3072.
    ASSERT_TRUE(Read("[VendorInformation]\nDebugLevel=2\nDebugFile=x\nDebugMode=0\nDebugFileSize=3\n", &s));
    EXPECT_EQ(s.nSizeLimit, 3072u);
}

TEST_F(ClientLogSettingsTest, RefusedKeysSetUpNoLog) {
    const char* bodies[] = {
        "[VendorInformation]\nDebugLevel=5\nDebugFile=x\nDebugMode=0\n",
        "[VendorInformation]\nDebugLevel=0\nDebugFile=x\nDebugMode=0\n",
        "[VendorInformation]\nDebugFile=x\nDebugMode=0\n",
        "[VendorInformation]\nDebugLevel=2\nDebugMode=0\n",
        "[VendorInformation]\nDebugLevel=2\nDebugFile=\nDebugMode=0\n",
        "[VendorInformation]\nDebugLevel=2\nDebugFile=x\nDebugMode=2\n",
        "[VendorInformation]\nDebugLevel=2\nDebugFile=x\n",
        "[Other]\nDebugLevel=2\nDebugFile=x\nDebugMode=0\n",
    };
    for (const char* body : bodies) {
        velko_rp1210::ClientLogSettings s{};
        // A marker value that no accepted file could give, to show that a refused file leaves the
        // caller's struct as it was.
        s.nLevel = 77;
        EXPECT_FALSE(Read(body, &s)) << body;
        EXPECT_EQ(s.nLevel, 77);
    }
}

}  // namespace
