// The Windows-style and text helpers that belong to each library's exported
// surface though the driver itself never calls them: each is found under its
// plain C name in every family library and does its work when a host calls
// it there.
// The libraries are loaded from VELKO_TEST_LIBRARY_DIR.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "support/family_library.h"

namespace {

using velko_test::FamilyLibrary;

// The record behind the critical-section calls: a mutex and its attribute.
struct SectionRecord {
    // The library gets only a pointer to this record, so the order and types of the fields must
    // match the layout it was built with; the compiler cannot check that.
    pthread_mutex_t mutex;
    pthread_mutexattr_t attribute;
};

// The socket start-up record.
struct SocketData {
    uint16_t version;
    uint16_t highVersion;
    char description[257];
    char systemStatus[129];
    unsigned short maxSockets;
    unsigned short maxDatagram;
    char* vendorInfo;
};

using VswprintfFn = int (*)(wchar_t*, size_t, const wchar_t*, va_list);

// A va_list can only be made inside a variadic function, so this wrapper turns the test's plain
// arguments into one.
int CallVswprintf(VswprintfFn fn, wchar_t* buffer, size_t size, const wchar_t* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const int result = fn(buffer, size, format, arguments);
    va_end(arguments);
    return result;
}

void* SetFlag(void* flag)
{
    *static_cast<int*>(flag) = 1;
    return nullptr;
}

class HelperExports : public ::testing::TestWithParam<const char*> {
protected:
    FamilyLibrary m_lib{GetParam()};
    // Fn is taken on faith: a plain C symbol carries no signature, so a wrong type here would
    // still compile and then break the call.
    template <typename Fn>
    Fn Get(const char* name)
    {
        return m_lib.Get<Fn>(name);
    }
};

TEST_P(HelperExports, EventSectionClockAndSocketCalls)
{
    EXPECT_EQ(0, Get<int (*)(void*)>("PulseEvent")(nullptr));  // not an event

    SectionRecord section;
    // The attribute must be complete before the mutex is initialised from it. Recursive matches a
    // Windows critical section, which its owner may enter again.
    pthread_mutexattr_init(&section.attribute);
    pthread_mutexattr_settype(&section.attribute, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&section.mutex, &section.attribute);
    auto tryEnter = Get<int (*)(SectionRecord*)>("TryEnterCriticalSection");
    EXPECT_EQ(1, tryEnter(&section));
    // Released through pthread directly, since the successful try left this mutex locked and
    // destroying a locked mutex is undefined.
    pthread_mutex_unlock(&section.mutex);
    EXPECT_EQ(0, tryEnter(nullptr));
    pthread_mutex_destroy(&section.mutex);
    pthread_mutexattr_destroy(&section.attribute);

    int64_t counter = 0;
    Get<uint32_t (*)(int64_t*)>("QueryPerformanceCounter")(&counter);
    EXPECT_GT(counter, 0);

    SocketData data{};
    auto startup = Get<int (*)(uint16_t, SocketData*)>("WSAStartup");
    EXPECT_EQ(0, startup(0x0202, &data));
    EXPECT_EQ(0x0202, data.version);
    EXPECT_STREQ("VELKO VxWorks Socket Wrapper", data.description);
    EXPECT_EQ(64, data.maxSockets);
    // With no record to fill, start-up fails with 10092, Winsock's WSAVERNOTSUPPORTED, although
    // the same version was accepted just before.
    EXPECT_EQ(10092, startup(0x0202, nullptr));
    EXPECT_EQ(0, Get<int (*)()>("WSACleanup")());
    EXPECT_EQ(0, Get<int (*)()>("GetComputerName")());
    EXPECT_EQ(5, Get<int (*)(const char*, ...)>("DbgMsg")("%d", 12345));

    wchar_t path[4097] = {};
    // A null module stands for the running program, so the path must contain this test's
    // executable name; renaming the executable breaks the check. The call returns 1, not the path
    // length that Windows returns.
    EXPECT_EQ(1, Get<int (*)(void*, wchar_t*, uint32_t)>("GetModuleFileName")(nullptr, path, 4097));
    EXPECT_NE(nullptr, wcsstr(path, L"library_helper_exports_test")) << std::wstring(path).size();

    int ran = 0;
    // Nothing joins the thread, and ran is read right after the call: the routine must have
    // finished by the time CreateThread returns.
    EXPECT_EQ(0u, Get<uint32_t (*)(void* (*)(void*), void*)>("CreateThread")(SetFlag, &ran));
    EXPECT_EQ(1, ran);
}

TEST_P(HelperExports, FileCaseAndTextCalls)
{
    FILE* file = Get<FILE* (*)(const wchar_t*, const wchar_t*)>("_tfopenLINUX")(L"/proc/self/exe", L"rb");
    ASSERT_NE(nullptr, file);
    fclose(file);
    // Both upper-case calls change the text in place, so they get arrays; writing to a string
    // literal would be undefined.
    char narrow[] = "abc-1";
    EXPECT_STREQ("ABC-1", Get<char* (*)(char*)>("_struprLINUX")(narrow));
    wchar_t wide[] = L"abc-1";
    EXPECT_STREQ(L"ABC-1", Get<wchar_t* (*)(wchar_t*)>("_strupr")(wide));
    EXPECT_EQ(0, Get<int (*)(const char*, const char*)>("_stricmp_ascii")("abc", "ABC"));
    EXPECT_EQ(-1, Get<int (*)(const char*, const char*)>("_stricmp_ascii")("abc", "abd"));

    using FormatFn = int (*)(wchar_t*, size_t, const wchar_t*, ...);
    for (const char* name : {"_sprintf_s", "swprintf_c"}) {
        wchar_t out[16];
        // Here %s takes a wide string, as on Windows. The standard Linux swprintf would read L"ab"
        // as narrow bytes, stop at the zero after the a and give "a-3" with a count of 3.
        EXPECT_EQ(4, Get<FormatFn>(name)(out, 16, L"%s-%d", L"ab", 3)) << name;
        EXPECT_STREQ(L"ab-3", out) << name;
    }
    wchar_t out[16];
    EXPECT_EQ(4, CallVswprintf(Get<VswprintfFn>("vswprintf_c"), out, 16, L"%s-%d", L"cd", 4));
    EXPECT_STREQ(L"cd-4", out);
    EXPECT_EQ(-1, Get<int (*)(const wchar_t*, ...)>("wprintf_c")(nullptr));

    auto raw = Get<int (*)(const char*, int, wchar_t*, int)>("AsciiToMBSRaw");
    wchar_t widened[3] = {L'x', L'x', L'x'};
    // The result is 1 for success, not a count. The array has one element more than the room
    // passed, so a terminator written past the end would replace its x.
    EXPECT_EQ(1, raw("ab", 2, widened, 2));
    EXPECT_EQ(L'a', widened[0]);
    EXPECT_EQ(L'b', widened[1]);
    EXPECT_EQ(L'x', widened[2]);  // no terminator
    // Three characters do not fit a room of two, and the call answers 0.
    EXPECT_EQ(0, raw("abc", 3, widened, 2));

    auto toDouble = Get<double (*)(const wchar_t*)>("ConvertStrToDouble");
    EXPECT_DOUBLE_EQ(2.5, toDouble(L"2.5"));
    EXPECT_DOUBLE_EQ(7.0, toDouble(L"7"));
    auto isAlpha = Get<int (*)(const wchar_t*)>("IsAlphaString");
    // One letter anywhere is enough; the digits before it do not matter.
    EXPECT_EQ(1, isAlpha(L"12a"));
    EXPECT_EQ(0, isAlpha(L"12"));
}

// The library name becomes part of the test name, where GoogleTest accepts only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Libraries, HelperExports,
                         ::testing::Values("pxdr32", "kov7r32", "osrr32", "tvxr32", "osr16r32"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
