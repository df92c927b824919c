// Stand-in for the Android log on platforms without it: each call writes one
// line to standard error, and tests may watch the lines through a sink.
#include "portability/log_capture.h"
#include "portability/platform_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace velko_log {
namespace {

// Guards the sink and keeps the lines of concurrent callers whole.
std::mutex& SinkLock() {
    static std::mutex lock;
    return lock;
}
LogSink& Sink() {
    static LogSink sink;
    return sink;
}
bool& Echo() {
    static bool echo = true;
    return echo;
}

}  // namespace

void SetLogSink(LogSink sink, bool echo) {
    std::lock_guard<std::mutex> hold(SinkLock());
    Echo() = sink ? echo : true;
    Sink() = std::move(sink);
}

char PriorityLetter(int prio) {
    switch (prio) {
        case ANDROID_LOG_VERBOSE: return 'V';
        case ANDROID_LOG_DEBUG: return 'D';
        case ANDROID_LOG_INFO: return 'I';
        case ANDROID_LOG_WARN: return 'W';
        case ANDROID_LOG_ERROR: return 'E';
        case ANDROID_LOG_FATAL: return 'F';
        default: return '?';
    }
}

}  // namespace velko_log

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    if (fmt == nullptr) return -1;
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    const int needed = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (needed < 0) {
        va_end(args);
        return -1;
    }
    std::vector<char> text(static_cast<size_t>(needed) + 1);
    vsnprintf(text.data(), text.size(), fmt, args);
    va_end(args);

    const std::string line(text.data(), static_cast<size_t>(needed));
    const std::string tagText = tag ? tag : "";
    std::lock_guard<std::mutex> hold(velko_log::SinkLock());
    if (velko_log::Sink()) velko_log::Sink()(prio, tagText, line);
    if (velko_log::Echo()) {
        const bool endsInNewline = !line.empty() && line.back() == '\n';
        fprintf(stderr, "%c/%s: %s%s", velko_log::PriorityLetter(prio), tagText.c_str(), line.c_str(),
                endsInNewline ? "" : "\n");
        fflush(stderr);
    }
    return needed;
}
