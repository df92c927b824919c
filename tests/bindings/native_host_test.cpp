// The README's main job in small: the native host program connects a J1939
// client through libpxdr32's unprefixed exports to the simulated adapter,
// requests a J1939 engine ECU's DM5, prints the J1939 messages it reads (the
// DM5 answer and the DM1 broadcasts) and disconnects.
// The libraries are loaded from VELKO_TEST_LIBRARY_DIR.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "api_session.h"

namespace {

using namespace velko_test;

std::string RunProgram(const std::string& command, int* status = nullptr)
{
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
        const int code = pclose(pipe);
        if (status != nullptr) *status = WIFEXITED(code) ? WEXITSTATUS(code) : -1;
    }
    return output;
}

TEST(NativeHost, ConnectsRequestsReadsAndDisconnects)
{
    ApiSession session;  // writes the INI files and starts the simulator
    ASSERT_TRUE(session.started);
    session.sim->AddJ1939Ecu(velko_sim::J1939ObdEcuConfig(1, 0x00));
    session.lib.reset();  // the host loads the library itself
    std::string output = RunProgram(std::string(VELKO_NATIVE_HOST_PROGRAM) + " --library " VELKO_TEST_LIBRARY_DIR
                             "/libpxdr32.so --data-dir " + session.DataDir() +
                             " --read-ms 2500 --max-messages 5 2>/dev/null");
    EXPECT_NE(output.find("connected J1939 on device 2 as client 0"), std::string::npos) << output;
    EXPECT_NE(output.find("sent request for PGN 65230 to 00: RP1210_SendMessage 0 (queued for the adapter)"),
              std::string::npos)
        << output;
    // The request went out from the host's address to the ECU.
    EXPECT_TRUE(session.sim->WaitForBusFrame(
        1, [](const velko_sim::BusRecord& r) { return r.frame.id == ((6u << 26) | (0xEA00u << 8) | 0xF9u); }, 100));
    // The ECU's DM5 answer and a DM1 broadcast, as J1939 messages.
    EXPECT_NE(output.find("PGN  65230 (0x0FECE)  priority 6  00 -> FF  data: 00 00 13 00 00 00 00 00"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("PGN  65226 (0x0FECA)  priority 6  00 -> FF  data: 40 FF 64 00 01 01 FF FF"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("disconnected client 0: 0"), std::string::npos) << output;
}

TEST(NativeHost, AWatchingCanClientReadsTheEcusAnswer)
{
    ApiSession session;
    ASSERT_TRUE(session.started);
    session.sim->AddJ1939Ecu(velko_sim::J1939ObdEcuConfig(1, 0x00));
    session.lib.reset();
    std::string output = RunProgram(std::string(VELKO_NATIVE_HOST_PROGRAM) + " --library " VELKO_TEST_LIBRARY_DIR
                             "/libpxdr32.so --data-dir " + session.DataDir() +
                             " --watch CAN --read-ms 2500 --max-messages 5 2>/dev/null");
    EXPECT_NE(output.find("connected CAN on device 2 as client 1"), std::string::npos) << output;
    // The ECU's DM5 answer to the host, as the CAN client reads it.
    EXPECT_NE(output.find("CAN 29-bit 18FECE00  data: 00 00 13 00 00 00 00 00"), std::string::npos) << output;
    EXPECT_NE(output.find("disconnected client 1: 0"), std::string::npos) << output;
    EXPECT_NE(output.find("disconnected client 0: 0"), std::string::npos) << output;
    // Every frame shows the host's own receive time beside the adapter's.
    size_t frames = 0;
    size_t at = 0;
    while ((at = output.find("CAN 29-bit", at)) != std::string::npos) {
        const size_t lineStart = output.rfind('\n', at) + 1;
        const std::string head = output.substr(lineStart, at - lineStart);
        EXPECT_TRUE(head.find("t=") != std::string::npos && head.find("  host ") != std::string::npos &&
                    head.size() > 5 && head.compare(head.size() - 5, 5, " ms  ") == 0)
            << head;
        ++frames;
        ++at;
    }
    EXPECT_GT(frames, 0u);
}

TEST(NativeHost, HelpPrintsTheUsageAndSucceeds)
{
    int status = -1;
    std::string output = RunProgram(std::string(VELKO_NATIVE_HOST_PROGRAM) + " --help 2>&1", &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output.rfind("usage: native-host --library PATH --data-dir DIR", 0), 0u) << output;
    EXPECT_EQ(output.find("missing value"), std::string::npos) << output;
    output = RunProgram(std::string(VELKO_NATIVE_HOST_PROGRAM) + " --library 2>&1", &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(output.find("missing value for --library"), std::string::npos) << output;
}

}  // namespace
