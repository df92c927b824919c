// CDebug: the process's client log. Time-stamped wide lines are collected in
// memory and handed to the Android log (tag "RP1210_LOG", debug priority) in
// batches: when more than 65535 characters wait, on FlushLog, and when the
// log is deleted.
//
// Each line reads "%013.6lf (%010.6lf)  %s": seconds since the log's first
// line and since the previous line, two blanks, the text. With a size limit
// set, lines are dropped once the characters written have reached it (the
// line that crosses the limit is still kept).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "portability/dcritical_section.h"
#include "portability/dlist.h"

namespace velko_rp1210 {

// One queued line, owned by the node.
class CMsgNode : public DListItem {
public:
    // Room for chars characters (no buffer for 0); m_pText is null when the
    // buffer could not be had.
    explicit CMsgNode(size_t chars);
    ~CMsgNode();

    CMsgNode(const CMsgNode&) = delete;
    CMsgNode& operator=(const CMsgNode&) = delete;

    wchar_t* m_pText;
    size_t m_nChars;
};

class CDebug {
public:
    // file is not used. Logs "Recording Start: " and the local time.
    CDebug(int level, wchar_t* file, int mode, unsigned int sizeLimit, int receiveFilter);
    // Logs "Recording End: ", the local time and CR LF, then flushes.
    virtual ~CDebug();

    CDebug(const CDebug&) = delete;
    CDebug& operator=(const CDebug&) = delete;

    // Replaces level, mode and receive filter; the size limit and the
    // counters stay.
    void UpdateCurrentSettings(int level, int mode, int receiveFilter);

    // Queues one line; the text brings its own "\r\n". Null logs nothing.
    void MsgLog(const wchar_t* text);
    // Queues one line: the prefix (when given) and " %02X" per byte, then
    // CR LF. Null bytes log nothing.
    void FrameLog(const unsigned char* bytes, int count, const wchar_t* prefix);
    // Writes every queued line to the Android log, oldest first.
    void FlushLog();
    // Takes a time stamp: delta since the previous one, total since the first.
    void LogTime();

    int Level() const { return m_nLevel.load(std::memory_order_relaxed); }
    int Mode() const { return m_nMode.load(std::memory_order_relaxed); }
    int ReceiveFilter() const { return m_nReceiveFilter.load(std::memory_order_relaxed); }
    unsigned int SizeLimit() const { return m_nSizeLimit; }

    // Clocks behind the time stamps and the start and end lines: monotonic
    // nanoseconds and the local time. Null restores the platform's clocks.
    using MonotonicNanos = int64_t (*)();
    using LocalTime = bool (*)(struct tm* out);
    static void SetClocks(MonotonicNanos monotonic, LocalTime local);

private:
    // Appends node to the queue under the lock, counting its characters.
    void QueueLine(CMsgNode* node, size_t length);
    // Builds "<total> (<delta>)  " into out (at least kStampRoom characters).
    size_t FormatStamp(wchar_t* out, size_t room);
    // Drops the queued lines without writing them.
    void FreeLines();

    // Guarded by m_Lock.
    double m_dDelta;
    double m_dTotal;
    uint8_t m_bFirst;
    uint32_t m_nWritten;
    const uint32_t m_nSizeLimit;  // never changes after construction
    uint32_t m_nQueued;
    // Written under the API core's connect lock, read by every API call.
    std::atomic<int32_t> m_nLevel;
    std::atomic<int32_t> m_nMode;
    std::atomic<int32_t> m_nReceiveFilter;
    // Queued lines, oldest first; guarded by m_Lock.
    DList m_Lines;
    // Guards the lines, the counters and the time stamps.
    DCriticalSection m_Lock;
};

// "Www Mmm dd hh:mm:ss AM\r\n" of a local time on a 12-hour clock, at most
// size - 1 characters and a NUL into out; returns the characters written.
size_t FormatLogTime(const struct tm& local, wchar_t* out, size_t size);

}  // namespace velko_rp1210
