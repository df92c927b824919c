// DThread: the start gate, Kill, collection by WaitForThreadDeath, and
// destruction of threads that were never collected.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "portability/dthread.h"
#include "support/elapsed_timer.h"

namespace {

using std::chrono::milliseconds;

// Shared with a test thread; outlives it.
struct Progress {
    // Set as Run() begins; tests poll it when they need the thread to be inside Run() before they
    // go on.
    std::atomic<bool> entered{false};
    // Set by a test to end Run() before its hold time is up.
    std::atomic<bool> release{false};
    std::atomic<bool> returned{false};
    std::atomic<int> runs{0};
};

// Run() enters, waits until released (or a hold time passed), and returns.
class TestThread : public DThread {
public:
    TestThread(Progress* progress, int holdMs, const char* name = "test", uint32_t flags = 0)
        : DThread(name, 20, 4096, flags), m_progress(progress), m_holdMs(holdMs)
    {
    }

    void Run() override
    {
        // The copies let Run() finish on progress alone, which matters once Kill() has detached
        // the thread and no join ties it to the object any more.
        Progress* progress = m_progress;  // Run touches nothing of this below
        int holdMs = m_holdMs;
        progress->runs.fetch_add(1);
        progress->entered = true;
        ElapsedTimer held;
        // The hold time bounds the loop, so a test that never sets release still ends; a hold of 0
        // returns at once.
        while (!progress->release.load() && held.Milliseconds() < holdMs) {
            std::this_thread::sleep_for(milliseconds(2));
        }
        progress->returned = true;
    }

    using DThread::Create;

private:
    Progress* m_progress;
    int m_holdMs;
};

// Run() collects its own thread.
class SelfCollectingThread : public DThread {
public:
    SelfCollectingThread() : DThread("self", 20, 0, 0) {}
    // Waiting for itself could never end, so the call has to be refused; the result is kept for
    // the test to read after the join.
    void Run() override { result = WaitForThreadDeath(5000); }
    std::atomic<int> result{-1};
};

}  // namespace

TEST(DThread, RunIsNotEnteredBeforeStart)
{
    Progress progress;
    TestThread thread(&progress, 0);
    // Long enough for a thread that slipped past the gate to show itself in entered.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(progress.entered.load());
    thread.Start();
    // A result of 0 means the thread has ended, so the flags below are read after Run() is over.
    EXPECT_EQ(0, thread.WaitForThreadDeath(5000));
    EXPECT_TRUE(progress.returned.load());
    EXPECT_EQ(1, progress.runs.load());
    EXPECT_GT(thread.GetThreadId(), 0);
}

TEST(DThread, KillBeforeStartRunsNothing)
{
    Progress progress;
    TestThread thread(&progress, 0);
    thread.Kill();
    thread.Start();  // no thread any more: nothing
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(0, progress.runs.load());

    // Capturing starts right before the call, so the comparison covers just the text it prints.
    testing::internal::CaptureStdout();
    EXPECT_EQ(2, thread.WaitForThreadDeath(5000));
    EXPECT_EQ("WaitForThreadDeath::Run not started. or invalid thread handle\n",
              testing::internal::GetCapturedStdout());
}

TEST(DThread, NeverStartedThreadIsNotCollected)
{
    // Declared outside the inner block because it is read after the thread object has been
    // destroyed.
    Progress progress;
    {
        TestThread thread(&progress, 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(2, thread.WaitForThreadDeath(100));
        EXPECT_EQ("WaitForThreadDeath::Run not started. or invalid thread handle\n",
                  testing::internal::GetCapturedStdout());
    }  // destroyed: passes the gate without running
    EXPECT_EQ(0, progress.runs.load());
}

TEST(DThread, WaitForThreadDeathWaitsBeyondItsTimeOut)
{
    Progress progress;
    TestThread thread(&progress, 600);
    thread.Start();
    ElapsedTimer timer;
    // Run() holds for 600 ms against a time-out of 50, so a return of 0 shows that the wait went
    // on until the end.
    EXPECT_EQ(0, thread.WaitForThreadDeath(50));
    EXPECT_TRUE(progress.returned.load());
    // Well below 600, because Run() may have begun its hold before the timer was started.
    EXPECT_GE(timer.Milliseconds(), 400);

    testing::internal::CaptureStdout();
    EXPECT_EQ(2, thread.WaitForThreadDeath(5000));  // already collected, silently
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

TEST(DThread, ConcurrentCollectorsBothSeeTheEnd)
{
    Progress progress;
    // The 10 s hold keeps Run() busy until release is set, so the test decides when the thread
    // ends.
    TestThread thread(&progress, 10000);
    thread.Start();
    while (!progress.entered.load()) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    std::atomic<int> zeros{0};
    std::atomic<int> ranBeforeEnd{0};
    std::vector<std::thread> collectors;
    for (int i = 0; i < 3; ++i) {
        collectors.emplace_back([&] {
            if (thread.WaitForThreadDeath(100) == 0) {
                zeros.fetch_add(1);
            }
            if (!progress.returned.load()) {
                ranBeforeEnd.fetch_add(1);
            }
        });
    }
    std::this_thread::sleep_for(milliseconds(300));
    // All three 100 ms time-outs have passed by now, yet no collector may have reported the end.
    EXPECT_EQ(0, zeros.load());
    progress.release = true;
    for (auto& c : collectors) {
        c.join();
    }
    // Collectors already waiting when the thread ends each get 0, unlike a call made after
    // collection, which gets 2.
    EXPECT_EQ(3, zeros.load());
    EXPECT_EQ(0, ranBeforeEnd.load());
}

TEST(DThread, DestroyingAStartedThreadWaitsForRun)
{
    Progress progress;
    // Release is never set, so the destructor has to sit out what is left of the 300 ms hold.
    auto* thread = new TestThread(&progress, 300);
    thread->Start();
    while (!progress.entered.load()) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    delete thread;  // joins: the thread never runs on freed memory
    EXPECT_TRUE(progress.returned.load());
}

TEST(DThread, KillAfterStartDetachesAndRunFinishes)
{
    Progress progress;
    TestThread thread(&progress, 10000, "detached");
    thread.Start();
    while (!progress.entered.load()) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    testing::internal::CaptureStdout();
    thread.Kill();
    EXPECT_EQ("pthread_detached successfull for thread (detached).\n",
              testing::internal::GetCapturedStdout());
    EXPECT_EQ(2, thread.WaitForThreadDeath(100));  // cannot be collected any more
    // The detached thread still uses progress on this stack frame, so the test must let it finish
    // and see returned before leaving.
    progress.release = true;
    while (!progress.returned.load()) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    // Nothing can join the thread now; this gives it time to leave Run() before the objects here
    // are destroyed.
    std::this_thread::sleep_for(milliseconds(20));
}

TEST(DThread, AThreadCannotCollectItself)
{
    SelfCollectingThread thread;
    thread.Start();
    // The refused call inside Run() must not use up the collection: the outside caller still gets
    // 0.
    EXPECT_EQ(0, thread.WaitForThreadDeath(5000));
    EXPECT_EQ(2, thread.result.load());
}

TEST(DThread, CreateLaterDefersTheOsThread)
{
    Progress progress;
    TestThread thread(&progress, 0, "later", DThread::kCreateLater);
    EXPECT_FALSE(thread.HasThread());
    EXPECT_EQ(-1, thread.SetPriority(50));  // no OS thread yet
    thread.Start();
    // Captured only to keep the message out of the test output; the text is not compared.
    testing::internal::CaptureStdout();
    EXPECT_EQ(2, thread.WaitForThreadDeath(100));
    testing::internal::GetCapturedStdout();

    // With the flag now 0 the OS thread is made at once, and the next Start() lets it into Run().
    ASSERT_EQ(0, thread.Create(&thread, 20, 0, 0));
    EXPECT_TRUE(thread.HasThread());
    thread.Start();
    EXPECT_EQ(0, thread.WaitForThreadDeath(5000));
    EXPECT_EQ(1, progress.runs.load());
}

TEST(DThread, PriorityAndName)
{
    Progress progress;
    TestThread thread(&progress, 0, "abcdefghijklmnopqrstuvwxyz0123");
    // The 30-character name is cut to its first 24, a to x.
    EXPECT_STREQ("abcdefghijklmnopqrstuvwx", thread.GetName());
    EXPECT_EQ(20, thread.GetPriority());
    struct Case {
        int requested;
        int result;
        int recorded;
    };
    // Accepted values, from 1 to 99, are returned and recorded. The refused 0 and 100 come first,
    // while the constructor's 20 is still recorded, to show that a refusal changes nothing.
    for (const Case& c : {Case{0, -1, 20}, Case{100, -1, 20}, Case{50, 50, 50}, Case{99, 99, 99}, Case{1, 1, 1}}) {
        EXPECT_EQ(c.result, thread.SetPriority(c.requested)) << c.requested;
        EXPECT_EQ(c.recorded, thread.GetPriority()) << c.requested;
    }
    thread.SetName("renamed");
    EXPECT_STREQ("renamed", thread.GetName());

    TestThread unnamed(&progress, 0, nullptr);
    EXPECT_STREQ("UNKNOWN", unnamed.GetName());

    int handle = 7;
    // Takes the handle by address and resets it to -1; a null pointer must be accepted too.
    thread_cleanup_func(&handle);
    EXPECT_EQ(-1, handle);
    thread_cleanup_func(nullptr);
}
