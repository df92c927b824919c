// Collects the log lines written while the scope lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "portability/log_capture.h"

namespace velko_test {

struct LoggedLine {
    int prio;
    std::string tag;
    std::string text;
};

class LogCaptureScope {
public:
    explicit LogCaptureScope(bool echo = false);
    ~LogCaptureScope();
    LogCaptureScope(const LogCaptureScope&) = delete;
    LogCaptureScope& operator=(const LogCaptureScope&) = delete;

    std::vector<LoggedLine> Lines() const;
    // Texts of the lines with this tag, in order.
    std::vector<std::string> Texts(const std::string& tag) const;

private:
    mutable std::mutex m_lock;  // guards m_lines; the sink runs on any thread
    std::vector<LoggedLine> m_lines;
};

}  // namespace velko_test
