#include "portability/sleep_calls.h"

#include <cerrno>
#include <sys/select.h>

int Sleep(DWORD ms)
{
    timeval left{};
    left.tv_sec = static_cast<time_t>(ms / 1000);
    left.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    // Linux's select leaves the time not slept in left.
    while (select(0, nullptr, nullptr, nullptr, &left) < 0 && errno == EINTR) {
    }
    return 0;
}

extern "C" int Velko_Sleep(DWORD ms)
{
    Sleep(ms);
    return 0;
}
