/*
 * Builds time-stamped wide-character lines, holds them in a list and passes them to the Android
 * log in batches. MsgLog and FrameLog both test the size limit, take a stamp through FormatStamp
 * and LogTime, fill a node and give it to QueueLine, which calls FlushLog once enough text waits.
 * They hold m_Lock throughout and the helpers enter it again, so the lock must allow re-entry by
 * its owner. The two clocks and the time of the previous stamp belong to the process, while totals
 * and counters belong to each CDebug.
 */
#include "api/client_log.h"

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <new>

#include "portability/platform_log.h"

namespace velko_rp1210 {

namespace {

constexpr const char* kLogTag = "RP1210_LOG";
constexpr uint32_t kFlushThreshold = 65535;
// Room for a time stamp: two doubles printed with six decimals, the
// parentheses and the blanks (a double has at most 309 integer digits).
constexpr size_t kStampRoom = 2 * 320 + 8;

int64_t PlatformMonotonicNanos() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

bool PlatformLocalTime(struct tm* out) {
    time_t now = time(nullptr);
    return localtime_r(&now, out) != nullptr;
}

std::atomic<CDebug::MonotonicNanos> s_monotonic{&PlatformMonotonicNanos};
std::atomic<CDebug::LocalTime> s_localTime{&PlatformLocalTime};

// Monotonic time of the previous time stamp, shared by the process's log.
std::atomic<int64_t> s_previousNanos{0};

constexpr wchar_t kHexDigits[] = L"0123456789ABCDEF";

void AppendHexByte(wchar_t* out, size_t* at, unsigned char byte, bool blank) {
    if (blank) out[(*at)++] = L' ';
    out[(*at)++] = kHexDigits[byte >> 4];
    out[(*at)++] = kHexDigits[byte & 0x0F];
}

}  // namespace

CMsgNode::CMsgNode(size_t chars) : m_pText(nullptr), m_nChars(0) {
    if (chars > 0) {
        m_pText = new (std::nothrow) wchar_t[chars];
        if (m_pText != nullptr) {
            m_nChars = chars;
            m_pText[0] = L'\0';
        }
    }
}

CMsgNode::~CMsgNode() { delete[] m_pText; }

void CDebug::SetClocks(MonotonicNanos monotonic, LocalTime local) {
    s_monotonic.store(monotonic != nullptr ? monotonic : &PlatformMonotonicNanos);
    s_localTime.store(local != nullptr ? local : &PlatformLocalTime);
}

size_t FormatLogTime(const struct tm& local, wchar_t* out, size_t size) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (out == nullptr || size == 0) return 0;
    int hour = local.tm_hour;
    const char* suffix = "AM";
    // Midnight and noon need care: 0 becomes 12 AM, 12 drops to 0 and then becomes 12 PM, and 13
    // becomes 1 PM.
    if (hour > 11) {
        suffix = "PM";
        hour -= 12;
    }
    if (hour == 0) hour = 12;
    const char* day = local.tm_wday >= 0 && local.tm_wday < 7 ? kDays[local.tm_wday] : "???";
    const char* month = local.tm_mon >= 0 && local.tm_mon < 12 ? kMonths[local.tm_mon] : "???";
    // The first 19 characters of asctime's form: "Www Mmm dd hh:mm:ss".
    char stamp[64];
    snprintf(stamp, sizeof(stamp), "%.3s %.3s%3d %.2d:%.2d:%.2d", day, month, local.tm_mday, hour,
             local.tm_min, local.tm_sec);
    char line[128];
    int n = snprintf(line, sizeof(line), "%.19s %s\r\n", stamp, suffix);
    if (n < 0) return 0;
    size_t count = 0;
    for (; line[count] != '\0' && count + 1 < size; ++count) {
        out[count] = static_cast<unsigned char>(line[count]);
    }
    out[count] = L'\0';
    return count;
}

CDebug::CDebug(int level, wchar_t* /*file*/, int mode, unsigned int sizeLimit, int receiveFilter)
    : m_dDelta(0.0),
      m_dTotal(0.0),
      m_bFirst(1),
      m_nWritten(0),
      m_nSizeLimit(sizeLimit),
      m_nQueued(0),
      m_nLevel(level),
      m_nMode(mode),
      m_nReceiveFilter(receiveFilter) {
    wchar_t line[160] = L"Recording Start: ";
    struct tm local {};
    size_t used = wcslen(line);
    if (s_localTime.load()(&local)) {
        FormatLogTime(local, line + used, sizeof(line) / sizeof(line[0]) - used);
    }
    // Takes the ordinary path, so this line gets the log's first stamp and counts towards the size
    // limit.
    MsgLog(line);
}

CDebug::~CDebug() {
    wchar_t line[160] = L"Recording End: ";
    struct tm local {};
    size_t used = wcslen(line);
    if (s_localTime.load()(&local)) {
        used += FormatLogTime(local, line + used, sizeof(line) / sizeof(line[0]) - used);
    }
    // The time text already ends in CR LF, so this adds a blank line after it; when the local time
    // fails, it is the line's only ending.
    wcscat(line, L"\r\n");
    MsgLog(line);
    // The flush must precede FreeLines, which deletes whatever is still queued without writing it.
    FlushLog();
    FreeLines();
}

void CDebug::UpdateCurrentSettings(int level, int mode, int receiveFilter) {
    m_Lock.Enter();
    // The getters read without the lock, so a reader may see the new level beside the old mode.
    // Neither MsgLog nor FrameLog looks at these values, so a caller that wants filtering must do
    // it itself.
    m_nLevel.store(level, std::memory_order_relaxed);
    m_nMode.store(mode, std::memory_order_relaxed);
    m_nReceiveFilter.store(receiveFilter, std::memory_order_relaxed);
    m_Lock.Leave();
}

void CDebug::LogTime() {
    m_Lock.Enter();
    int64_t now = s_monotonic.load()();
    // On the log's first stamp the previous time is set to now, which makes the delta 0. Stamps at
    // 5.0, 5.25 and 6.0 seconds give deltas 0, 0.25 and 0.75 and totals 0, 0.25 and 1.0.
    if (m_bFirst) {
        s_previousNanos.store(now);
        m_bFirst = 0;
    }
    m_dDelta = static_cast<double>(now - s_previousNanos.load()) / 1e9;
    s_previousNanos.store(now);
    m_dTotal += m_dDelta;
    m_Lock.Leave();
}

size_t CDebug::FormatStamp(wchar_t* out, size_t room) {
    LogTime();
    int n = swprintf(out, room, L"%013.6lf (%010.6lf)  ", m_dTotal, m_dDelta);
    if (n < 0) {
        out[0] = L'\0';
        return 0;
    }
    return static_cast<size_t>(n);
}

// Takes over the node, which may already be deleted on return because a flush can happen here.
void CDebug::QueueLine(CMsgNode* node, size_t length) {
    m_Lines.AddTail(node);
    // Written characters count only under a limit, and nothing resets them: a flush empties the
    // queue but gives no room back.
    if (m_nSizeLimit != 0) {
        m_nWritten += static_cast<uint32_t>(length);
    }
    m_nQueued += static_cast<uint32_t>(length);
    if (m_nQueued > kFlushThreshold) {
        FlushLog();
        m_nQueued = 0;
    }
}

void CDebug::MsgLog(const wchar_t* text) {
    if (text == nullptr) return;
    m_Lock.Enter();
    if (m_nSizeLimit != 0 && m_nWritten >= m_nSizeLimit) {
        m_Lock.Leave();
        return;
    }
    wchar_t stamp[kStampRoom];
    size_t stampLength = FormatStamp(stamp, kStampRoom);
    size_t textLength = wcslen(text);
    CMsgNode* node = new (std::nothrow) CMsgNode(stampLength + textLength + 1);
    // The stamp has been taken by now, so the next line's delta runs from the line lost here.
    if (node == nullptr || node->m_pText == nullptr) {
        delete node;
        m_Lock.Leave();
        return;
    }
    wmemcpy(node->m_pText, stamp, stampLength);
    wmemcpy(node->m_pText + stampLength, text, textLength);
    node->m_pText[stampLength + textLength] = L'\0';
    QueueLine(node, stampLength + textLength);
    m_Lock.Leave();
}

void CDebug::FrameLog(const unsigned char* bytes, int count, const wchar_t* prefix) {
    if (bytes == nullptr) return;
    m_Lock.Enter();
    if (m_nSizeLimit != 0 && m_nWritten >= m_nSizeLimit) {
        m_Lock.Leave();
        return;
    }
    size_t n = count > 0 ? static_cast<size_t>(count) : 0;
    wchar_t stamp[kStampRoom];
    size_t stampLength = FormatStamp(stamp, kStampRoom);
    size_t prefixLength = prefix != nullptr ? wcslen(prefix) : 0;
    // Three characters per byte plus CR, LF and NUL. Without a prefix the first byte has no blank,
    // so one place stays unused: bytes 01 A5 give "01 A5", while the prefix "Tx" gives "Tx 01 A5".
    size_t room = stampLength + prefixLength + n * 3 + 3;
    CMsgNode* node = new (std::nothrow) CMsgNode(room);
    if (node == nullptr || node->m_pText == nullptr) {
        delete node;
        m_Lock.Leave();
        return;
    }
    wchar_t* out = node->m_pText;
    size_t at = 0;
    wmemcpy(out, stamp, stampLength);
    at = stampLength;
    size_t i = 0;
    if (prefix != nullptr) {
        wmemcpy(out + at, prefix, prefixLength);
        at += prefixLength;
    } else if (n > 0) {
        AppendHexByte(out, &at, bytes[0], false);
        i = 1;
    }
    for (; i < n; ++i) {
        AppendHexByte(out, &at, bytes[i], true);
    }
    out[at++] = L'\r';
    out[at++] = L'\n';
    out[at] = L'\0';
    QueueLine(node, at);
    m_Lock.Leave();
}

void CDebug::FlushLog() {
    m_Lock.Enter();
    while (!m_Lines.IsEmpty()) {
        CMsgNode* node = static_cast<CMsgNode*>(m_Lines.Remove(nullptr));
        __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "%ls", node->m_pText);
        delete node;
    }
    m_nQueued = 0;
    m_Lock.Leave();
}

void CDebug::FreeLines() {
    m_Lock.Enter();
    while (!m_Lines.IsEmpty()) {
        delete static_cast<CMsgNode*>(m_Lines.Remove(nullptr));
    }
    m_Lock.Leave();
}

}  // namespace velko_rp1210
