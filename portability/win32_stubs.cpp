/*
 * Supplies Windows-style calls for counters, socket start-up, debug text, the program path and
 * threads. The functions are independent and share no state of their own. The counters,
 * GetModuleFileName and CreateThread do real work through compiler atomics, /proc and pthreads,
 * while WSACleanup and GetComputerName just return 0.
 */
#include "portability/win32_stubs.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "portability/text_conversion.h"

LONG InterlockedIncrement(volatile LONG* p)
{
    return p != nullptr ? __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST) : 0;
}

LONG InterlockedDecrement(volatile LONG* p)
{
    // Returns the value this very step produced: when two threads decrement a count of 2, one gets
    // 1 and the other 0.
    return p != nullptr ? __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST) : 0;
}

int WSAStartup(WORD version, WSADATA* data)
{
    if (data == nullptr) {
        return WSAVERNOTSUPPORTED;
    }
    memset(data, 0, sizeof(*data));
    data->wVersion = version;
    // Any requested version is echoed as supported.
    data->wHighVersion = version;
    strcpy(data->szDescription, "VELKO VxWorks Socket Wrapper");
    data->szSystemStatus[0] = '\0';
    data->iMaxSockets = 64;
    data->iMaxUdpDg = 8192;
    data->lpVendorInfo = nullptr;
    return 0;
}

int WSACleanup()
{
    return 0;
}

int WSAGetLastError()
{
    // perror may change errno, so it is saved and put back for the caller.
    int error = errno;
    perror("WSAGetLastError");
    errno = error;
    return error;
}

int GetComputerName()
{
    return 0;
}

int DbgMsg(const char* format, ...)
{
    if (format == nullptr) {
        return 0;
    }
    char scratch[256];
    va_list arguments;
    va_start(arguments, format);
    // The count is that of the full text: 300 characters return 300, though scratch keeps 255.
    int length = vsnprintf(scratch, sizeof(scratch), format, arguments);
    va_end(arguments);
    return length;
}

int GetModuleFileName(void* /*module*/, wchar_t* buffer, DWORD size)
{
    constexpr DWORD kScratch = 4096;
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    char link[32];
    snprintf(link, sizeof(link), "/proc/%d/exe", static_cast<int>(getpid()));
    char scratch[kScratch + 1];
    memset(scratch, 0, sizeof(scratch));
    // Room for the terminator within the caller's size characters.
    DWORD limit = size - 1 < kScratch ? size - 1 : kScratch;
    // readlink adds no terminator; limit leaves a byte of scratch for it. Size 1 gives limit 0,
    // which readlink refuses, so the result is an empty text and 0.
    ssize_t length = readlink(link, scratch, limit);
    if (length < 0) {
        buffer[0] = L'\0';
        return 0;
    }
    scratch[length] = '\0';
    // At most limit bytes give at most limit wide characters and the
    // terminator.
    return AsciiToMBS(buffer, scratch, static_cast<int>(limit));
}

DWORD CreateThread(void* (*start)(void*), void* argument)
{
    pthread_t thread;
    if (start == nullptr || pthread_create(&thread, nullptr, start, argument) != 0) {
        return WAIT_TIMEOUT;
    }
    // Joining makes the call synchronous: a caller holding a lock that start needs would wait for
    // ever. The value start returns is dropped.
    return pthread_join(thread, nullptr) == 0 ? 0 : WAIT_TIMEOUT;
}
