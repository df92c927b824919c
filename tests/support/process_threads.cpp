/*
 * Inspects the threads of the running process through /proc/self/task, where the kernel lists one
 * directory per thread. Tests can count or name the threads, wait for the count to fall to a
 * limit, or wait until a given thread is asleep. Both waits poll through WaitUntil, and the
 * results are snapshots that may be outdated as soon as they are returned.
 */
#include "process_threads.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "wait_until.h"

namespace velko_test {

int ThreadCount()
{
    // Stays 0 when the directory cannot be opened.
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                ++count;
            }
        }
        closedir(dir);
    }
    return count;
}

std::string ThreadNames()
{
    std::string names;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            // A thread that ends before its comm file is read adds an empty name.
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            names += name + " ";
        }
        closedir(dir);
    }
    return names;
}

int BaselineThreads()
{
    std::thread([] {}).join();
    // A thread just joined may still be listed for a moment.
    int fewest = ThreadCount();
    // Takes the lowest reading over about 100 ms: 3, 3, 2 gives 2.
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        fewest = std::min(fewest, ThreadCount());
    }
    return fewest;
}

int WaitForThreadCount(int limit, int timeoutMs)
{
    int count = ThreadCount();
    WaitUntil(
        [&] {
            count = ThreadCount();
            return count <= limit;
        },
        timeoutMs);
    // A result above limit tells the caller that the wait timed out.
    return count;
}

// The kernel's thread id, as used in /proc/self/task and by WaitUntilBlocked, not the pthread_t.
int CurrentThreadId() { return static_cast<int>(syscall(SYS_gettid)); }

namespace {

// The thread's scheduling state letter and its count of voluntary context
// switches (each one a sleep it went into); false when it is gone.
bool SleepState(int tid, char* state, long* sleeps)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    bool haveState = false;
    bool haveSleeps = false;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "State:") == 0) {
            // For "State:", a tab and "S (sleeping)", the search skips the tab and yields 'S'.
            const size_t letter = line.find_first_not_of(" \t", 6);
            *state = letter != std::string::npos ? line[letter] : '?';
            haveState = true;
        } else if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0) {
            *sleeps = std::stol(line.substr(24));
            haveSleeps = true;
        }
    }
    return haveState && haveSleeps;
}

}  // namespace

// Samples the thread twice, stillMs apart, and wants state S with the same switch count both
// times. Counts of 41 and then 42 mean that it woke and slept again in between, so that try fails.
// A thread that has ended never counts as blocked.
bool WaitUntilBlocked(int tid, int stillMs, int timeoutMs)
{
    return WaitUntil(
        [&] {
            char state = '?';
            long sleeps = 0;
            if (!SleepState(tid, &state, &sleeps) || state != 'S') return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(stillMs));
            char later = '?';
            long sleepsLater = 0;
            return SleepState(tid, &later, &sleepsLater) && later == 'S' && sleepsLater == sleeps;
        },
        timeoutMs);
}

}  // namespace velko_test
