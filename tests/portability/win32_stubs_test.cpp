// The rest of the Windows-style surface: atomic counters, socket start-up,
// the module path, threads, debug output and dynamic libraries.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "portability/debug_output.h"
#include "portability/dmonitor.h"
#include "portability/dynamic_library.h"
#include "portability/win32_stubs.h"

TEST(Win32Stubs, InterlockedCounters)
{
    volatile LONG value = 41;
    // Both calls return the value after the change, not the one before it: 41 becomes 42 and then
    // 41 again.
    EXPECT_EQ(42, InterlockedIncrement(&value));
    EXPECT_EQ(42, value);
    EXPECT_EQ(41, InterlockedDecrement(&value));
    EXPECT_EQ(0, InterlockedIncrement(nullptr));
}

TEST(Win32Stubs, SocketStartUpRecord)
{
    WSADATA data;
    EXPECT_EQ(0, WSAStartup(0x0202, &data));
    // The requested version is echoed in both fields.
    EXPECT_EQ(0x0202, data.wVersion);
    EXPECT_EQ(0x0202, data.wHighVersion);
    EXPECT_STREQ("VELKO VxWorks Socket Wrapper", data.szDescription);
    EXPECT_STREQ("", data.szSystemStatus);
    EXPECT_EQ(64, data.iMaxSockets);
    EXPECT_EQ(8192, data.iMaxUdpDg);
    EXPECT_EQ(nullptr, data.lpVendorInfo);
    EXPECT_EQ(10092, WSAStartup(0x0202, nullptr));
    EXPECT_EQ(0, WSACleanup());
    EXPECT_EQ(0, GetComputerName());
    // The result is the length of the formatted text: "12-ab" has 5 characters.
    EXPECT_EQ(5, DbgMsg("%d-%s", 12, "ab"));

    errno = ECONNREFUSED;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ECONNREFUSED, WSAGetLastError());
    // rfind with position 0 can match only at the very start, so this checks the prefix and leaves
    // the rest of the message free.
    EXPECT_EQ(0u, testing::internal::GetCapturedStderr().rfind("WSAGetLastError", 0));
}

TEST(Win32Stubs, ModuleFileNameStaysInsideTheBuffer)
{
    char expected[PATH_MAX + 1] = {};
    // readlink does not terminate its result. The array is zeroed and one longer than the limit
    // given here, so a NUL always follows the path.
    ASSERT_GT(readlink("/proc/self/exe", expected, PATH_MAX), 0);
    std::wstring path(expected, expected + std::string(expected).size());

    wchar_t whole[PATH_MAX + 1];
    EXPECT_EQ(1, GetModuleFileName(nullptr, whole, PATH_MAX + 1));
    EXPECT_EQ(path, std::wstring(whole));

    wchar_t small[16];
    // The filler shows later which elements the call wrote.
    for (wchar_t& c : small) {
        c = L'#';
    }
    // The size counts the terminator: 8 leaves room for 7 characters and a NUL at index 7, so
    // indexes 8 to 15 must keep their filler.
    EXPECT_EQ(1, GetModuleFileName(nullptr, small, 8));
    EXPECT_EQ(path.substr(0, 7), std::wstring(small));  // cut and terminated
    for (int i = 8; i < 16; ++i) {
        EXPECT_EQ(L'#', small[i]) << i;
    }
    EXPECT_EQ(0, GetModuleFileName(nullptr, small, 0));
    // Still the first character of the path from the previous call, because a size of 0 writes
    // nothing, not even a terminator.
    EXPECT_EQ(L'/', small[0]);
    EXPECT_EQ(0, GetModuleFileName(nullptr, nullptr, 8));
}

namespace {

void* MarkRun(void* argument)
{
    *static_cast<int*>(argument) = 1;
    return nullptr;
}

}  // namespace

TEST(Win32Stubs, CreateThreadRunsToTheEnd)
{
    int ran = 0;
    EXPECT_EQ(0u, CreateThread(&MarkRun, &ran));
    // ran is a plain int read with no join, which works only because CreateThread returns after
    // the function has finished.
    EXPECT_EQ(1, ran);
    // Without a function to run, the call gives 258 instead of 0.
    EXPECT_EQ(258u, CreateThread(nullptr, nullptr));
}

TEST(DebugOutput, WideLinesMixWithNarrowOutput)
{
    testing::internal::CaptureStdout();
    printf("narrow before\n");
    // A C stream that has taken narrow output does not accept wide output, so the wide text has to
    // reach stdout in narrow form to appear between the two printf lines. The newline after it is
    // added by the call.
    OutputDebugString(L"Adapter identified: OSR-16");
    OutputDebugString(nullptr);
    printf("narrow after\n");
    // Pushes out text still buffered in stdout before the capture is read.
    fflush(stdout);
    EXPECT_EQ("narrow before\nAdapter identified: OSR-16\nnarrow after\n",
              testing::internal::GetCapturedStdout());
}

namespace {

// Takes the library lock from a static constructor: it is built on first use.
struct TakesTheLibraryLockAtLoad {
    TakesTheLibraryLockAtLoad() { taken = Probe(); }
    static bool Probe()
    {
        DMonitor hold(DynamicLibraryLock());
        return true;
    }
    // Set during static initialisation, before main runs, and only looked at later by the test.
    bool taken;
} g_takesTheLockAtLoad;

}  // namespace

TEST(DynamicLibrary, LockIsUsableFromStaticConstructors)
{
    EXPECT_TRUE(g_takesTheLockAtLoad.taken);
    // The function and the global name must give the same object, or two users could each hold
    // "the" lock at once.
    EXPECT_EQ(&DynamicLibraryLock(), &g_dynamic_library_lock);
}

TEST(DynamicLibrary, LoadsLooksUpAndUnloads)
{
    std::string built = std::string(VELKO_TEST_LIBRARY_DIR) + "/libtvxr32.so";
    DDynamicLibrary library(std::wstring(built.begin(), built.end()).c_str());
    ASSERT_TRUE(library.IsLoaded());
    auto sleep = reinterpret_cast<int (*)(DWORD)>(library.GetProcedureByName(L"Velko_Sleep"));
    ASSERT_NE(nullptr, sleep);
    // The pointer is called while the library is loaded; after Unload it must not be used.
    EXPECT_EQ(0, sleep(1));
    EXPECT_EQ(nullptr, library.GetProcedureByName(L"NoSuchSymbol"));
    EXPECT_EQ(nullptr, library.GetProcedureByName(nullptr));
    library.Unload();
    EXPECT_FALSE(library.IsLoaded());
    // A name that was found before gives null once the library is gone, rather than a stale
    // address.
    EXPECT_EQ(nullptr, library.GetProcedureByName(L"Velko_Sleep"));
}

TEST(DynamicLibrary, RefusedPathsLoadNothing)
{
    DDynamicLibrary none;  // the device's library object: never loads
    EXPECT_FALSE(none.IsLoaded());
    EXPECT_FALSE(none.Load(nullptr));

    // 4096 characters leave no room for a terminator in a buffer of PATH_MAX on Linux. Such a path
    // is refused without printing, unlike the missing file below.
    std::wstring tooLong(4096, L'a');
    testing::internal::CaptureStdout();
    EXPECT_FALSE(none.Load(tooLong.c_str()));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());

    testing::internal::CaptureStdout();
    EXPECT_FALSE(none.Load(L"/nonexistent/libmissing.so"));
    std::string printed = testing::internal::GetCapturedStdout();
    // Only the start of the line is compared, since the reason after it comes from the system's
    // loader.
    EXPECT_EQ(0u, printed.find("\nDDynamicLib=> /nonexistent/libmissing.so error  = ")) << printed;
}
