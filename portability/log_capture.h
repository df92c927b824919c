// Capture of the log stand-in's lines, for tests. Only the stand-in (builds
// without the Android log library) offers it.
#pragma once

#include <functional>
#include <string>

namespace velko_log {

// Receives every logged line: priority, tag and the formatted text as given.
using LogSink = std::function<void(int prio, const std::string& tag, const std::string& text)>;

// Installs a sink that sees each line before it is written; an empty sink
// removes it. With echo off the line is not written to standard error.
void SetLogSink(LogSink sink, bool echo = true);

// The letter logcat prints for a priority ('V', 'D', 'I', 'W', 'E', 'F', '?').
char PriorityLetter(int prio);

}  // namespace velko_log
