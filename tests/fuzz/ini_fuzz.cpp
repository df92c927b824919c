// Fuzz target: an INI file of any content read and edited by the INI
// engine. The first input byte chooses the list buffer size; the rest is the
// file. Every section is listed, its keys and values read; then a key is
// written and must read back as written, and the section is rewritten whole.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "portability/dini.h"
#include "quiet_output.h"

namespace {

std::wstring g_path;

// The texts of a list (each followed by a terminator, the whole by one more).
std::vector<std::wstring> Split(const std::vector<wchar_t>& list, int returned)
{
    std::vector<std::wstring> out;
    size_t at = 0;
    const size_t end = returned > 0 ? static_cast<size_t>(returned) : 0;
    while (at < end && at < list.size() && list[at] != L'\0') {
        std::wstring text(&list[at]);
        at += text.size() + 1;
        out.push_back(text);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    velko_fuzz::QuietDriverOutput();
    char pattern[] = "/tmp/velko_ini_fuzz_XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir == nullptr) std::exit(1);
    const std::string path = std::string(dir) + "/fuzz.ini";
    g_path.assign(path.begin(), path.end());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    velko_fuzz::FuzzInput in(data, size);
    const int listSize = 1 + in.Byte() * 4;
    const std::vector<uint8_t> content = in.Rest();
    {
        std::string narrow(g_path.begin(), g_path.end());
        FILE* file = std::fopen(narrow.c_str(), "wb");
        if (file == nullptr) std::abort();
        if (!content.empty()) std::fwrite(content.data(), 1, content.size(), file);
        std::fclose(file);
    }

    DIni ini(g_path.c_str());
    std::vector<wchar_t> list(static_cast<size_t>(listSize) + 1, L'\x55');
    const int sectionsLength = ini.GetSectionNames(list.data(), listSize);
    if (sectionsLength < 0 || sectionsLength > listSize) std::abort();
    if (list[static_cast<size_t>(listSize)] != L'\x55') std::abort();  // nothing past the size
    std::vector<std::wstring> sections = Split(list, sectionsLength);
    if (sections.size() > 8) sections.resize(8);

    for (const std::wstring& section : sections) {
        std::vector<wchar_t> keys(static_cast<size_t>(listSize) + 1, L'\x55');
        const int keysLength = ini.GetKeyNames(section.c_str(), keys.data(), listSize);
        if (keysLength < 0 || keysLength > listSize || keys[static_cast<size_t>(listSize)] != L'\x55') std::abort();
        std::vector<wchar_t> entries(static_cast<size_t>(listSize) + 1, L'\x55');
        const int entriesLength = ini.GetSection(section.c_str(), entries.data(), listSize);
        if (entriesLength < 0 || entriesLength > listSize || entries[static_cast<size_t>(listSize)] != L'\x55') {
            std::abort();
        }
        for (const std::wstring& key : Split(keys, keysLength)) {
            wchar_t value[17];
            value[16] = L'\x55';
            const int n = ini.GetKeyValue(section.c_str(), key.c_str(), L"default", value, 16);
            if (n < 0 || n > 15 || value[n] != L'\0' || value[16] != L'\x55') std::abort();
        }
    }

    // A key written reads back as written.
    const std::wstring section = sections.empty() ? L"Fuzz" : sections.front();
    const wchar_t written[] = L"a value = with; odd [bits]";
    if (ini.PutKeyValue(section.c_str(), L"FuzzKey", written) == 1) {
        wchar_t back[64];
        ini.GetKeyValue(section.c_str(), L"FuzzKey", L"", back, 64);
        if (std::wcscmp(back, written) != 0) std::abort();
        ini.PutKeyValue(section.c_str(), L"FuzzKey", nullptr);
        ini.GetKeyValue(section.c_str(), L"FuzzKey", L"gone", back, 64);
        if (std::wcscmp(back, L"gone") != 0) std::abort();
    }
    // The section replaced whole, then deleted.
    const wchar_t entries[] = L"One=1\0Two=2\0";
    if (ini.PutSection(section.c_str(), entries) == 1) {
        wchar_t back[8];
        ini.GetKeyValue(section.c_str(), L"Two", L"", back, 8);
        if (std::wcscmp(back, L"2") != 0) std::abort();
    }
    ini.PutSection(section.c_str(), nullptr);
    return 0;
}
