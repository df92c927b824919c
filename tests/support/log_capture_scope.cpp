/*
 * Puts a log sink in place that stores each line under m_lock, and takes it out again on
 * destruction; readers get copies, so they can examine lines while logging goes on.
 */
#include "support/log_capture_scope.h"

namespace velko_test {

LogCaptureScope::LogCaptureScope(bool echo) {
    velko_log::SetLogSink(
        [this](int prio, const std::string& tag, const std::string& text) {
            std::lock_guard<std::mutex> hold(m_lock);
            m_lines.push_back({prio, tag, text});
        },
        echo);
}

LogCaptureScope::~LogCaptureScope() { velko_log::SetLogSink(nullptr); }

std::vector<LoggedLine> LogCaptureScope::Lines() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_lines;
}

std::vector<std::string> LogCaptureScope::Texts(const std::string& tag) const {
    std::vector<std::string> texts;
    // Loops over a copy, so m_lock is not held while filtering.
    for (const auto& line : Lines())
        if (line.tag == tag) texts.push_back(line.text);
    return texts;
}

}  // namespace velko_test
