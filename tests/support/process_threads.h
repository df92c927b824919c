// The threads of the test process, for the tests that check that the
// driver's threads are gone once their owner is.
#pragma once

#include <string>

namespace velko_test {

// Threads of the process (entries of /proc/self/task).
int ThreadCount();
// Their names, for failure messages.
std::string ThreadNames();
// The threads of the process before a test's devices exist. A first thread
// is started and joined so that a sanitizer's helper thread, started with
// the first thread of the process, is already counted.
int BaselineThreads();
// Polls until the thread count is at most limit or timeoutMs passed; the
// count last seen.
int WaitForThreadCount(int limit, int timeoutMs);

}  // namespace velko_test
