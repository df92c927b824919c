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

// The kernel's ID of the calling thread.
int CurrentThreadId();
// Waits until the thread (a kernel thread ID of this process) sleeps and has
// stayed asleep, not woken once, for stillMs: a thread that went on to a
// blocking wait is then inside it, as one passing a lock on its way would
// have woken. False after timeoutMs.
bool WaitUntilBlocked(int tid, int stillMs, int timeoutMs);

}  // namespace velko_test
