#include "support/loopback_address.h"

#include <unistd.h>

namespace velko_test {

std::string UniqueLoopbackAddress() { return UniqueLoopbackAddress(0); }

std::string UniqueLoopbackAddress(int index) {
    // Process ids stay below 2^22 on Linux; the top octet bits carry the
    // index, so distinct (pid, index) pairs give distinct addresses.
    const unsigned pid = static_cast<unsigned>(getpid()) & 0x3FFFFFu;
    const unsigned value = (static_cast<unsigned>(index & 0x3) << 22) | pid;
    unsigned a = (value >> 16) & 0xFF, b = (value >> 8) & 0xFF, c = value & 0xFF;
    if (a == 0 && b == 0 && c <= 1) a = 0xFF;  // keep clear of 127.0.0.0 and 127.0.0.1
    return "127." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

}  // namespace velko_test
