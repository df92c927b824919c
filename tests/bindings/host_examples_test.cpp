// The README's two host examples, run as a new user runs them: the C host
// (tools/c-host, built from the hosts' header alone) and the Java host
// (tools/java-host, in a VM of its own with -Xcheck:jni) each connect a
// J1939 client to the simulated adapter, get the ECU's DM5 answer and
// disconnect; and the README quotes each file whole, so the text a reader
// copies is the text these tests run.
// The libraries are loaded from VELKO_TEST_LIBRARY_DIR.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "api_session.h"
#include "java_vm.h"

namespace {

using namespace velko_test;

// The ECU's DM5 answer as both hosts print it.
constexpr const char* kDm5Line = "DM5 from 00: 00 00 13 00 00 00 00 00";

std::string ReadSource(const std::string& relative)
{
    std::ifstream in(std::string(VELKO_SOURCE_DIR) + "/" + relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The simulated adapter of family 1 with a J1939 ECU at 00 on CAN channel 1
// and the data directory that points the driver at it.
class HostExamples : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_host.started);
        m_host.sim->AddJ1939Ecu(velko_sim::J1939ObdEcuConfig(1, 0x00));
    }
    SimulatedHost m_host{1};
};

TEST_F(HostExamples, TheCHostReadsTheEcusDm5)
{
    TempDir output;
    const std::string command = std::string("timeout 60 ") + VELKO_C_HOST_PROGRAM + " '" + m_host.DataDir() +
                                "' >'" + output.path() + "/out' 2>'" + output.path() + "/err'";
    const int status = system(command.c_str());
    const std::string out = output.Read("out");
    const std::string both = "--- stdout\n" + out + "--- stderr\n" + output.Read("err");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << both;
    EXPECT_NE(out.find(kDm5Line), std::string::npos) << both;
    EXPECT_NE(out.find("disconnect: 0"), std::string::npos) << both;
}

TEST_F(HostExamples, TheJavaHostReadsTheEcusDm5)
{
    const JavaRun run = RunJavaProgram("pxdr32", VELKO_JAVA_HOST_CLASS_PATH,
                                       "com.velko.rp1210.examples.Dm5Request '" + m_host.DataDir() + "'");
    EXPECT_EQ(run.status, 0) << run.Both();
    EXPECT_TRUE(run.OutHas(kDm5Line)) << run.Both();
    EXPECT_TRUE(run.OutHas("disconnect: 0")) << run.Both();
    EXPECT_FALSE(run.JniComplained()) << run.Both();
}

TEST(HostExamplesInTheReadme, AreQuotedWhole)
{
    const std::string readme = ReadSource("README.md");
    ASSERT_FALSE(readme.empty());
    const struct {
        const char* file;
        const char* fence;
    } examples[] = {
        {"tools/c-host/c_host.c", "```c\n"},
        {"tools/java-host/com/velko/rp1210/examples/Dm5Request.java", "```java\n"},
    };
    for (const auto& e : examples) {
        const std::string text = ReadSource(e.file);
        ASSERT_FALSE(text.empty()) << e.file;
        EXPECT_NE(readme.find(e.fence + text + "```\n"), std::string::npos)
            << "README.md does not quote " << e.file << " whole in a " << e.fence
            << "block: copy the file's text into it";
    }
}

}  // namespace
