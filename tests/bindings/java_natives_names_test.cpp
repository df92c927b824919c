// Java strings reach the file system as their UTF-8 text: a data directory
// and a file name in ASCII, with accented letters and with a character
// beyond the Basic Multilingual Plane (which Java's own "modified UTF-8"
// writes as two 3-byte surrogates) are found through setPath and
// getLength, and a package directory comes back from getAPKName as the
// string given to onCreateNative. Runs the Java test program in a VM of its
// own (java_vm.h).
// The libraries are loaded from VELKO_TEST_LIBRARY_DIR.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "java_vm.h"

namespace {

using namespace velko_test;

// The names of the Java scenario (NativesScenario.NAMES) as UTF-8 bytes.
const char* const kNames[] = {
    "plain",
    "d\xc3\xa9j\xc3\xa0-vu",    // d, e acute, j, a grave, -vu
    "car-\xf0\x9f\x9a\x97",     // U+1F697
};

TEST(JavaNativesNames, ReachTheFileSystemAsUtf8)
{
    TempDir data;
    for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
        const std::string dir = data.path() + "/" + kNames[i];
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
        std::ofstream(dir + "/" + kNames[i] + ".bin", std::ios::binary) << std::string(100 + i, 'x');
    }
    const JavaRun run = RunJavaScenario("tvxr32", "names tvx 5 '" + data.path() + "'");
    EXPECT_EQ(run.status, 0) << run.Both();
    EXPECT_TRUE(run.OutHas("all checks passed")) << run.Both();
    EXPECT_FALSE(run.JniComplained()) << run.Both();
}

}  // namespace
