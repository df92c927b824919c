// The library's own wcslen and rindex: exported under the C library's names,
// bound inside the library even when it is loaded with RTLD_LOCAL, and exact
// drop-in replacements for non-null input (the test programs link them too).
#include "portability/wide_string.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <strings.h>

#include <cstring>
#include <cwchar>

namespace {

using WcslenFunction = size_t (*)(const wchar_t*);
using RindexFunction = char* (*)(const char*, int);

class LoadedLibrary {
public:
    explicit LoadedLibrary(const char* path) : m_handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
    ~LoadedLibrary()
    {
        if (m_handle != nullptr) {
            dlclose(m_handle);
        }
    }
    void* Get() const { return m_handle; }

private:
    void* m_handle;
};

TEST(ExportedText, LibraryWcslenOfNullIsZeroThroughDlopen)
{
    LoadedLibrary library(VELKO_TEST_LIBRARY_DIR "/libtvxr32.so");
    ASSERT_NE(library.Get(), nullptr) << dlerror();
    auto libraryWcslen = reinterpret_cast<WcslenFunction>(dlsym(library.Get(), "wcslen"));
    ASSERT_NE(libraryWcslen, nullptr);
    EXPECT_EQ(libraryWcslen(nullptr), 0u);
    EXPECT_EQ(libraryWcslen(L""), 0u);
    EXPECT_EQ(libraryWcslen(L"J1939:Baud=Auto"), 15u);

    auto libraryRindex = reinterpret_cast<RindexFunction>(dlsym(library.Get(), "rindex"));
    ASSERT_NE(libraryRindex, nullptr);
    const char* path = "/data/velko/ini/file.ini";
    EXPECT_EQ(libraryRindex(path, '/'), path + 15);
    EXPECT_EQ(libraryRindex(nullptr, '/'), nullptr);
}

TEST(ExportedText, WcslenAndWcscatAreDropInReplacements)
{
    // Any use of the text helpers brings the library's own definitions.
    EXPECT_EQ(_stricmp(L"a", L"A"), 0);
    const wchar_t* volatile nothing = nullptr;
    EXPECT_EQ(wcslen(nothing), 0u);
    EXPECT_EQ(wcslen(L"abc\x20AC"), 4u);

    wchar_t buffer[16] = L"ab";
    EXPECT_EQ(wcscat(buffer, L"cd"), buffer);
    EXPECT_STREQ(buffer, L"abcd");
    EXPECT_EQ(wcscat(buffer, L""), buffer);
    EXPECT_STREQ(buffer, L"abcd");
    // Null texts through a pointer: the C library's declaration of wcscat
    // promises non-null arguments to the compiler.
    wchar_t* (*volatile append)(wchar_t*, const wchar_t*) = &wcscat;
    EXPECT_EQ(append(nullptr, L"x"), nullptr);
    EXPECT_EQ(append(buffer, nullptr), buffer);
    EXPECT_STREQ(buffer, L"abcd");
}

TEST(ExportedText, RindexFindsTheLastByte)
{
    const char* text = "a/b/c";
    const char* volatile found = rindex(text, '/');
    EXPECT_EQ(found, text + 3);
    found = rindex(text, 'x');
    EXPECT_EQ(found, nullptr);
    found = rindex(text, '\0');
    EXPECT_EQ(found, text + 5);
    found = rindex(text, 'a');
    EXPECT_EQ(found, text);
}

} // namespace
