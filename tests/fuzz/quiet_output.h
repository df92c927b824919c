// The driver's diagnostics (the log stand-in on standard error, traces on
// standard output) are not wanted while fuzzing: libFuzzer's own report is
// what matters.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "portability/log_capture.h"

namespace velko_fuzz {

inline void QuietDriverOutput()
{
    velko_log::SetLogSink([](int, const std::string&, const std::string&) {}, false);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::exit(1);
}

}  // namespace velko_fuzz
