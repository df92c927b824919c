// Loopback addresses for tests that listen on fixed ports (the adapter's TCP
// port 1717): every test process gets its own address in 127.0.0.0/8, so tests
// run in parallel without meeting each other.
#pragma once

#include <string>

namespace velko_test {

// 127.a.b.c derived from the process id; the same for the whole process and
// different for processes running at the same time. Never 127.0.0.1.
std::string UniqueLoopbackAddress();

// A second, distinct address of this process (for a test with two adapters).
std::string UniqueLoopbackAddress(int index);

}  // namespace velko_test
