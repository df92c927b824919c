// The Java host class in a real Java VM: each case runs the Java test program
// (tests/bindings/java/) in a VM of its own, with -Xcheck:jni, against one
// family library, and fails on a failed check, on any JNI warning or error,
// or on a VM that does not end by itself.
//
//   offline  every library, its own family's natives: the set-up natives,
//            the argument checks, and what the family answers with no
//            adapter and no INI file;
//   traffic  the WiFi families' natives over TCP to the simulated adapter,
//            family 3's (which has no library of its own) in libtvxr32.
// The libraries are loaded from VELKO_TEST_LIBRARY_DIR.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <memory>
#include <ostream>
#include <string>

#include "api_session.h"

namespace {

using namespace velko_test;

struct Case {
    const char* library;
    const char* prefix;
    int family;
    const char* scenario;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.library << " " << c.prefix << " " << c.scenario; }

const Case kCases[] = {
    {"pxdr32", "px2", 1, "offline"},   {"kov7r32", "kv7", 2, "offline"}, {"osrr32", "osr", 4, "offline"},
    {"tvxr32", "tvx", 5, "offline"},   {"osr16r32", "osr16", 6, "offline"},
    {"pxdr32", "px2", 1, "traffic"},   {"kov7r32", "kv7", 2, "traffic"}, {"tvxr32", "fq3", 3, "traffic"},
};

// A directory of its own, removed at the end.
class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/velko_java_XXXXXX";
        m_path = mkdtemp(pattern);
    }
    ~TempDir()
    {
        std::string command = "rm -rf '" + m_path + "'";
        if (system(command.c_str()) != 0) {
            // Leaves the directory behind.
        }
    }
    const std::string& path() const { return m_path; }
    std::string Read(const std::string& name) const
    {
        std::ifstream in(m_path + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string m_path;
};

struct VmRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the test program in a Java VM; at most 60 s.
VmRun RunJava(const Case& c, const std::string& dataDir, const std::string& adapterAddress)
{
    TempDir output;
    std::string command = std::string("timeout 60 ") + VELKO_JAVA_EXECUTABLE +
                          " -Xcheck:jni -Djava.library.path=" VELKO_TEST_LIBRARY_DIR +
                          " -Dcom.velko.rp1210.library=" + c.library + " -cp " VELKO_JAVA_CLASS_PATH +
                          " com.velko.rp1210.tests.NativesScenario " + c.scenario + " " + c.prefix + " " +
                          std::to_string(c.family) + " '" + dataDir + "' " + adapterAddress + " >'" +
                          output.path() + "/out' 2>'" + output.path() + "/err'";
    VmRun run;
    const int status = system(command.c_str());
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = output.Read("out");
    run.err = output.Read("err");
    return run;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class JavaNatives : public ::testing::TestWithParam<Case> {};

TEST_P(JavaNatives, RunCleanInAJavaVm)
{
    const Case& c = GetParam();
    std::unique_ptr<SimulatedHost> host;
    std::unique_ptr<TempDir> bare;
    std::string dataDir;
    if (std::string(c.scenario) == "traffic") {
        host = std::make_unique<SimulatedHost>(c.family);
        ASSERT_TRUE(host->started);
        dataDir = host->DataDir();
    } else {
        bare = std::make_unique<TempDir>();
        dataDir = bare->path();
    }

    VmRun run = RunJava(c, dataDir, host ? host->address : "");
    const std::string both = "--- stdout\n" + run.out + "--- stderr\n" + run.err;
    EXPECT_EQ(run.status, 0) << both;
    EXPECT_TRUE(Has(run.out, "all checks passed")) << both;
    // -Xcheck:jni reports misuse as warnings or fatal errors.
    EXPECT_FALSE(Has(run.out, "WARNING") || Has(run.err, "WARNING")) << both;
    EXPECT_FALSE(Has(run.out, "FATAL ERROR") || Has(run.err, "FATAL ERROR")) << both;
    // The natives' traces.
    if (host) {
        EXPECT_TRUE(Has(run.err, "I/RP1210_TEST: prot_string = \"CAN\"")) << both;
    } else {
        EXPECT_TRUE(Has(run.err, "I/RP1210_TEST: bt address = \"01:02:03:0A:0B:0C\"")) << both;
        EXPECT_TRUE(Has(run.err, "I/RP1210_TEST: \n---Test rp1210 client connect to J1708")) << both;
        EXPECT_TRUE(Has(run.err, "I/RP1210_TEST: prot_string = \"J1939\"")) << both;
    }
    // Checks the program could not make yet say so.
    if (Has(run.out, "SKIP: ")) std::cout << run.out;
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info)
{
    return std::string(info.param.library) + "_" + info.param.prefix + "_" + info.param.scenario;
}

INSTANTIATE_TEST_SUITE_P(Families, JavaNatives, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
