// Polling waits of the tests, for conditions that no event signals (a
// thread count, a link's online flag, a reference count).
#pragma once

#include <chrono>
#include <thread>

namespace velko_test {

// Polls until predicate holds; false after timeoutMs.
template <typename Predicate>
bool WaitUntil(Predicate predicate, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return predicate();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace velko_test
