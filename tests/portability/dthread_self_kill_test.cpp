// DThread killed from its own Run() while other threads collect it, set its
// priority or destroy it: the thread and the others never wait for each
// other forever.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "portability/dthread.h"

namespace {

using std::chrono::milliseconds;

// Ends the process with a failure when the counter it watches stops moving
// for stallMs: a deadlock would otherwise hang the test until CTest's
// time-out.
class StallWatchdog {
public:
    explicit StallWatchdog(int stallMs) : m_stallMs(stallMs), m_thread([this] { Watch(); }) {}
    ~StallWatchdog()
    {
        m_done = true;
        m_thread.join();
    }
    void Progress() { m_progress.fetch_add(1); }

private:
    void Watch()
    {
        long last = -1;
        while (!m_done.load()) {
            for (int waited = 0; waited < m_stallMs && !m_done.load(); waited += 10) {
                std::this_thread::sleep_for(milliseconds(10));
            }
            long now = m_progress.load();
            if (!m_done.load() && now == last) {
                fprintf(stderr, "no progress for %d ms after %ld steps: deadlock\n", m_stallMs, now);
                fflush(stderr);
                std::_Exit(1);
            }
            last = now;
        }
    }

    const int m_stallMs;
    std::atomic<long> m_progress{0};
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// Run() waits for go, then kills its own thread; killReturned is set once
// Kill() has returned (nothing of the object is touched after it). entered
// (when given) is set as Run() begins.
class SelfKillingThread : public DThread {
public:
    SelfKillingThread(std::atomic<bool>* go, std::atomic<bool>* killReturned, int delayMs,
                      std::atomic<bool>* entered = nullptr)
        : DThread("selfkill", 20, 0, 0), m_go(go), m_killReturned(killReturned), m_delayMs(delayMs),
          m_entered(entered)
    {
    }
    void Run() override
    {
        std::atomic<bool>* go = m_go;
        std::atomic<bool>* killReturned = m_killReturned;
        int delayMs = m_delayMs;
        if (m_entered != nullptr) {
            m_entered->store(true);  // the owner may destroy this from here on
        }
        while (!go->load()) {
            std::this_thread::yield();
        }
        if (delayMs > 0) {
            std::this_thread::sleep_for(milliseconds(delayMs));
        }
        DThread::Kill();
        killReturned->store(true);
    }

private:
    std::atomic<bool>* m_go;
    std::atomic<bool>* m_killReturned;
    int m_delayMs;
    std::atomic<bool>* m_entered;
};

TEST(DThreadSelfKill, CollectorAndSelfKillNeverDeadlock)
{
    StallWatchdog watchdog(3000);
    const auto until = std::chrono::steady_clock::now() + milliseconds(1500);
    for (int round = 0; round < 3000 && std::chrono::steady_clock::now() < until; ++round) {
        std::atomic<bool> go{false};
        std::atomic<bool> killReturned{false};
        auto* thread = new SelfKillingThread(&go, &killReturned, 0);
        thread->Start();
        // Threads that take the collection lock briefly, so that the
        // collector below often waits for it while the thread kills itself.
        std::atomic<bool> stop{false};
        std::vector<std::thread> busy;
        for (int i = 0; i < 3; ++i) {
            busy.emplace_back([&] {
                while (!stop.load()) {
                    thread->SetPriority(20);
                }
            });
        }
        go = true;
        int result = thread->WaitForThreadDeath(5000);
        EXPECT_TRUE(result == 0 || result == 2) << result;
        stop = true;
        for (std::thread& t : busy) {
            t.join();
        }
        while (!killReturned.load()) {
            std::this_thread::sleep_for(milliseconds(1));
        }
        delete thread;
        watchdog.Progress();
    }
}

TEST(DThreadSelfKill, DestroyingAThreadThatKillsItselfReturns)
{
    StallWatchdog watchdog(3000);
    std::atomic<bool> go{true};
    std::atomic<bool> killReturned{false};
    std::atomic<bool> entered{false};
    // Run() kills itself while the destructor is already waiting for it.
    auto* thread = new SelfKillingThread(&go, &killReturned, 100, &entered);
    thread->Start();
    while (!entered.load()) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    delete thread;
    EXPECT_TRUE(killReturned.load());
}

}  // namespace
