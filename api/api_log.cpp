#include "api/api_log.h"

#include <cstdio>
#include <mutex>

#include "api/client_log.h"
#include "api/core_client_calls.h"

namespace velko_rp1210 {

namespace {

// Each narrow text that goes into the log is widened, at most this many
// characters of it.
constexpr size_t kMaxTextChars = 4095;

// Guards g_pDebug: its creation, every use and its deletion.
std::mutex& DebugLock()
{
    static std::mutex lock;
    return lock;
}

// The client log of the process; null while no log exists. Guarded by
// DebugLock().
CDebug* g_pDebug = nullptr;

// Widens narrow text byte by byte (every byte keeps its value), at most
// kMaxTextChars of it.
void Widen(const char* text, size_t length, wchar_t* out)
{
    if (length > kMaxTextChars) length = kMaxTextChars;
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
    out[length] = L'\0';
}

// Formats into out (kMaxTextChars + 1 characters); the text is cut at
// kMaxTextChars.
void FormatWide(wchar_t* out, const char* format, va_list args)
{
    char narrow[kMaxTextChars + 1];
    int n = vsnprintf(narrow, sizeof narrow, format, args);
    size_t length = n < 0 ? 0 : (static_cast<size_t>(n) > kMaxTextChars ? kMaxTextChars : static_cast<size_t>(n));
    Widen(narrow, length, out);
}

}  // namespace

int ApiLogLevel()
{
    std::lock_guard<std::mutex> hold(DebugLock());
    return g_pDebug != nullptr ? g_pDebug->Level() : 0;
}

int ApiLogReceiveFilter()
{
    std::lock_guard<std::mutex> hold(DebugLock());
    return g_pDebug != nullptr ? g_pDebug->ReceiveFilter() : 0;
}

void ApiLogApplySettings(const ClientLogSettings& settings)
{
    std::lock_guard<std::mutex> hold(DebugLock());
    if (g_pDebug != nullptr) {
        g_pDebug->UpdateCurrentSettings(settings.nLevel, settings.nMode, settings.nReceiveFilter);
    } else {
        wchar_t file[sizeof settings.szFile / sizeof settings.szFile[0]];
        wcsncpy(file, settings.szFile, sizeof file / sizeof file[0]);
        file[sizeof file / sizeof file[0] - 1] = L'\0';
        g_pDebug = new CDebug(settings.nLevel, file, settings.nMode, settings.nSizeLimit, settings.nReceiveFilter);
    }
    wchar_t line[64];
    swprintf(line, sizeof line / sizeof line[0], L"DebugLevel %d\r\n", g_pDebug->Level());
    g_pDebug->MsgLog(line);
    swprintf(line, sizeof line / sizeof line[0], L"DebugRxFilter %d\r\n", g_pDebug->ReceiveFilter() != 0 ? 1 : 0);
    g_pDebug->MsgLog(line);
}

void ApiLogLine(const char* format, ...)
{
    std::lock_guard<std::mutex> hold(DebugLock());
    if (g_pDebug == nullptr) return;
    wchar_t text[kMaxTextChars + 1];
    va_list args;
    va_start(args, format);
    FormatWide(text, format, args);
    va_end(args);
    g_pDebug->MsgLog(text);
}

void ApiLogText(const char* text, size_t length)
{
    std::lock_guard<std::mutex> hold(DebugLock());
    if (g_pDebug == nullptr || text == nullptr) return;
    wchar_t wide[kMaxTextChars + 1];
    Widen(text, length, wide);
    g_pDebug->MsgLog(wide);
}

void ApiLogFrame(const unsigned char* bytes, int count, const char* format, ...)
{
    std::lock_guard<std::mutex> hold(DebugLock());
    if (g_pDebug == nullptr || bytes == nullptr) return;
    wchar_t prefix[kMaxTextChars + 1];
    va_list args;
    va_start(args, format);
    FormatWide(prefix, format, args);
    va_end(args);
    g_pDebug->FrameLog(bytes, count > 0 ? count : 0, prefix);
}

void ApiLogFlush()
{
    std::lock_guard<std::mutex> hold(DebugLock());
    if (g_pDebug != nullptr) g_pDebug->FlushLog();
}

void ApiLogEndIfNoClients()
{
    std::lock_guard<std::mutex> hold(DebugLock());
    if (g_pDebug != nullptr && ConnectedClientCount() == 0) {
        delete g_pDebug;
        g_pDebug = nullptr;
    }
}

}  // namespace velko_rp1210
