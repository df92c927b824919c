// Run time and context switches of this process's threads, from
// /proc/self/task/<tid>/schedstat (nanoseconds on the CPU) and
// /proc/self/task/<tid>/status (voluntary and involuntary switches: each
// wake-up of a sleeping thread is one).
#pragma once

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace velko_bench {

// The IDs of this process's threads now, in ascending order.
inline std::vector<int> ThreadIds()
{
    std::vector<int> ids;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return ids;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') ids.push_back(std::atoi(e->d_name));
    }
    closedir(dir);
    std::sort(ids.begin(), ids.end());
    return ids;
}

inline int CallingThreadId() { return static_cast<int>(syscall(SYS_gettid)); }

struct ThreadSample {
    std::string name;
    std::string waitingIn;  // the kernel function it sleeps in (wchan)
    uint64_t runNs = 0;
    uint64_t switches = 0;
};

inline std::string ReadProcFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline uint64_t StatusField(const std::string& status, const std::string& key)
{
    const size_t at = status.find(key + ":");
    return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + key.size() + 1, nullptr, 10);
}

// Every thread of the process but those in `skip`, by thread ID.
inline std::map<int, ThreadSample> SampleThreads(const std::vector<int>& skip)
{
    std::map<int, ThreadSample> samples;
    for (int id : ThreadIds()) {
        if (std::find(skip.begin(), skip.end(), id) != skip.end()) continue;
        const std::string dir = "/proc/self/task/" + std::to_string(id) + "/";
        ThreadSample s;
        s.name = ReadProcFile(dir + "comm");
        if (!s.name.empty() && s.name.back() == '\n') s.name.pop_back();
        s.waitingIn = ReadProcFile(dir + "wchan");
        s.runNs = std::strtoull(ReadProcFile(dir + "schedstat").c_str(), nullptr, 10);
        const std::string status = ReadProcFile(dir + "status");
        s.switches = StatusField(status, "voluntary_ctxt_switches") + StatusField(status, "nonvoluntary_ctxt_switches");
        samples[id] = s;
    }
    return samples;
}

// What a thread did between two samples (a thread new in `after` counts
// from zero).
inline ThreadSample Difference(const std::map<int, ThreadSample>& before, int id, const ThreadSample& after)
{
    ThreadSample d = after;
    auto b = before.find(id);
    if (b != before.end()) {
        d.runNs -= b->second.runNs;
        d.switches -= b->second.switches;
    }
    return d;
}

// The sum over all threads of `after`.
inline ThreadSample Total(const std::map<int, ThreadSample>& before, const std::map<int, ThreadSample>& after)
{
    ThreadSample sum;
    for (const auto& [id, a] : after) {
        const ThreadSample d = Difference(before, id, a);
        sum.runNs += d.runNs;
        sum.switches += d.switches;
    }
    return sum;
}

// The driver's threads over a window of time: every thread of the process
// but the simulator's and the one that opened the window, sampled when the
// window opens and when it closes.
class ThreadWindow {
public:
    explicit ThreadWindow(const std::vector<int>& simulatorThreads)
        : m_skip(simulatorThreads), m_begin(std::chrono::steady_clock::now())
    {
        m_skip.push_back(CallingThreadId());
        m_before = SampleThreads(m_skip);
    }

    void Close()
    {
        m_after = SampleThreads(m_skip);
        m_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_begin).count();
    }

    ThreadSample Sum() const { return Total(m_before, m_after); }
    double Seconds() const { return m_seconds; }
    size_t Threads() const { return m_after.size(); }
    double CpuPercentOfCore(const ThreadSample& s) const { return static_cast<double>(s.runNs) / (m_seconds * 1e7); }

    // One line per thread on standard output: its ID, name, the kernel
    // function it waits in, its CPU time as percent of one core and its
    // wake-ups a second; thread `marked` carries `mark`.
    void Print(const char* label, int marked = -1, const char* mark = "") const
    {
        for (const auto& [id, a] : m_after) {
            const ThreadSample d = Difference(m_before, id, a);
            std::printf("%s: thread %d \"%s\"%s, waiting in %s: %.4f%% of a core, %.1f wake-ups/s\n", label, id,
                        a.name.c_str(), id == marked ? mark : "", a.waitingIn.empty() ? "?" : a.waitingIn.c_str(),
                        CpuPercentOfCore(d), static_cast<double>(d.switches) / m_seconds);
        }
        std::fflush(stdout);
    }

private:
    std::vector<int> m_skip;
    std::chrono::steady_clock::time_point m_begin;
    std::map<int, ThreadSample> m_before, m_after;
    double m_seconds = 0;
};

}  // namespace velko_bench
