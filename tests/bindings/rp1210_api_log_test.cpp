// The client log transcript a host gets from a family library: the lines the
// API core writes at each level, the session lines of connect, disconnect
// and reset, command 100 texts, and no log without acceptable debug keys.
// The libraries are loaded from VELKO_TEST_LIBRARY_DIR.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api_session.h"
#include "support/stderr_capture.h"

namespace {

using namespace velko_test;

// The log lines without their time stamps ("%013.6lf (%010.6lf)  ").
std::vector<std::string> Transcript(const StderrCapture& capture)
{
    std::vector<std::string> lines;
    for (const std::string& text : capture.Texts("RP1210_LOG")) {
        // The stamp takes 13 + 2 + 10 + 3 = 28 characters. A shorter text cannot carry one and is
        // kept whole, so it still shows up in a comparison.
        lines.push_back(text.size() >= 28 ? text.substr(28) : text);
    }
    return lines;
}

bool Has(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool HasPrefix(const std::vector<std::string>& lines, const std::string& prefix)
{
    // Searching backwards from position 0 can match only at the start of the line, so a prefix
    // found further in does not count.
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

class ClientLog : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_session.started); }
    short SendRequest(short client)
    {
        // Six header bytes and three data bytes make the 9 bytes of the Tx() line: PGN 0xEA00 as
        // 00 EA 00, priority 06, source F9, destination 00, then the requested PGN 0xFECE as CE FE
        // 00.
        std::vector<uint8_t> request = J1939(0xEA00, 6, 0xF9, 0x00, {0xCE, 0xFE, 0x00});
        return m_session.send(client, reinterpret_cast<char*>(request.data()), static_cast<short>(request.size()), 0, 0);
    }
    ApiSession m_session;
};

TEST_F(ClientLog, LevelFourSessionTranscript)
{
    // The keys must be in place before Connect, which is the call that picks them up.
    m_session.WriteDiagIni("DebugLevel=4\nDebugFile=rp1210.log\nDebugMode=1\n");
    std::vector<std::string> lines;
    {
        // Capturing starts before Connect because the session's opening lines are written during
        // that call.
        StderrCapture capture;
        short client = m_session.Connect();
        ASSERT_EQ(client, 0);
        EXPECT_EQ(SendRequest(client), 0);
        char buffer[64];
        // Nothing is waiting, so the read gives 0. It is still logged at level 4, with the
        // buffer's 64 bytes as the size and no data after "Data: ".
        EXPECT_EQ(m_session.read(client, buffer, sizeof buffer, 0), 0);
        EXPECT_EQ(m_session.disconnect(client), 0);
        // Taken after the disconnect, so that the closing lines are included, and copied out
        // because the capture ends with this block.
        lines = Transcript(capture);
        // The path of the settings file is reported under a tag of its own, so it is looked up in
        // the capture and not in the transcript.
        EXPECT_TRUE(Has(capture.Texts("debug_tag"),
                        "RP1210_ClientConnect = g_szDiagIni = " + m_session.DataDir() + "/PXRN2Diag.ini"));
    }
    // Only the start is compared, as the rest of the line is not fixed; the same goes for
    // "Recording End: ".
    EXPECT_TRUE(HasPrefix(lines, "Recording Start: "));
    EXPECT_TRUE(Has(lines, "DebugLevel 4"));
    EXPECT_TRUE(Has(lines, "DebugRxFilter 0"));
    EXPECT_TRUE(Has(lines, "**************** NEW CLIENT SESSION ****************"));
    EXPECT_TRUE(Has(lines, "Coldfire firmware version 0.017000 "));
    EXPECT_TRUE(Has(lines, "Connect() ID = 00 Dev = 02 Proto = J1939 txSz = 00000 rxSz = 00000 Pkt = 0"));
    EXPECT_TRUE(Has(lines, "Tx() ID = 00 Ret = 0000 Sz = 00009 Not = 0 Blk = 0 Data:  00 EA 00 06 F9 00 CE FE 00"));
    EXPECT_TRUE(Has(lines, "Rx() ID = 00 Ret = 0000 Sz = 00064 Blk = 0 Data: "));
    EXPECT_TRUE(Has(lines, "Disconnect() ID = 00 Ret = 0000"));
    EXPECT_TRUE(Has(lines, "**************** END CLIENT 00 SESSION ****************"));
    EXPECT_TRUE(HasPrefix(lines, "Recording End: "));
}

TEST_F(ClientLog, LevelOneLogsErrorsAndCommandTexts)
{
    m_session.WriteDiagIni("DebugLevel=1\nDebugFile=x\nDebugMode=0\nDebugRxFilter=1\n");
    std::vector<std::string> lines;
    {
        StderrCapture capture;
        short client = m_session.Connect();
        ASSERT_EQ(client, 0);
        EXPECT_EQ(SendRequest(client), 0);
        // A null message is refused with 601, which gives the transcript its failed Tx() line.
        EXPECT_EQ(m_session.send(client, nullptr, 9, 0, 0), 601);
        // Command 100 with a log: the text is logged, whatever the client ID.
        char text[] = "hello";
        EXPECT_EQ(m_session.command(100, 77, text, 5), 0);
        // The request fails with 129 even though the client is connected. The log shows its code
        // in decimal: 0x20006 is 131078.
        EXPECT_EQ(m_session.ioctl(client, 0x20006, nullptr, nullptr), 129);
        EXPECT_EQ(m_session.disconnect(client), 0);
        // Without a log command 100 goes to the client table.
        EXPECT_EQ(m_session.command(100, 77, text, 5), 129);
        lines = Transcript(capture);
        // An ioctl's entry is one log text of several lines.
        EXPECT_TRUE(Has(capture.Lines(), std::string(28, ' ') + "\tRet = 0129 : ERR_INVALID_CLIENT_ID"));
    }
    EXPECT_TRUE(Has(lines, "DebugLevel 1"));
    EXPECT_TRUE(Has(lines, "DebugRxFilter 1"));
    // Level 1 leaves out successful calls: the first send returned 0 and must not appear, while
    // the null one must.
    EXPECT_FALSE(HasPrefix(lines, "Tx() ID = 00 Ret = 0000"));
    EXPECT_TRUE(Has(lines, "Tx() ID = 00 Ret = 0601 : ERR_NULL_PARAMETER"));
    EXPECT_TRUE(Has(lines, "hello"));
    EXPECT_TRUE(HasPrefix(lines, "Ioctl() ID = 00 IoctlID = 131078 pInput = "));
}

TEST_F(ClientLog, NoLogWithoutAcceptableKeys)
{
    // Each set breaks one condition: a level above 4, no DebugFile, and a DebugMode other than the
    // 0 and 1 accepted in the tests above.
    for (const char* keys : {"DebugLevel=5\nDebugFile=x\nDebugMode=1\n", "DebugLevel=2\nDebugMode=1\n",
                             "DebugLevel=2\nDebugFile=x\nDebugMode=2\n"}) {
        m_session.WriteDiagIni(keys);
        // A fresh capture for each set keeps one round's output from being counted in the next.
        StderrCapture capture;
        short client = m_session.Connect();
        ASSERT_EQ(client, 0) << keys;
        // Connect and disconnect still succeed, so unacceptable keys cost the client its log and
        // nothing else. Checking after the disconnect covers the closing lines too.
        EXPECT_EQ(m_session.disconnect(client), 0);
        EXPECT_TRUE(Transcript(capture).empty()) << keys;
    }
}

TEST_F(ClientLog, FailedConnectEndsTheSession)
{
    m_session.WriteDiagIni("DebugLevel=2\nDebugFile=x\nDebugMode=1\n");
    StderrCapture capture;
    // No client comes out of this connect, so there is nothing to disconnect; the failing call
    // itself has to close the log.
    EXPECT_EQ(m_session.Connect("FOO", 2), 136);
    std::vector<std::string> lines = Transcript(capture);
    // No ID is logged because none was assigned, and the closing line below likewise has no client
    // number, unlike "END CLIENT 00 SESSION".
    EXPECT_TRUE(Has(lines, "Connect() Dev = 02 Proto = FOO txSz = 00000 rxSz = 00000 Pkt = 0 Ret = 0136 : "
                           "ERR_INVALID_PROTOCOL"));
    EXPECT_TRUE(Has(lines, "**************** END CLIENT SESSION ****************"));
    EXPECT_TRUE(HasPrefix(lines, "Recording End: "));
}

}  // namespace
