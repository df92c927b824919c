// DCriticalSection: the driver's recursive lock.
//
// Every lock of the driver is recursive: the thread that holds a section may
// enter it again, and must leave it as often as it entered before another
// thread gets it.
#pragma once

#include <pthread.h>

class DCriticalSection {
public:
    DCriticalSection();
    ~DCriticalSection();

    DCriticalSection(const DCriticalSection&) = delete;
    DCriticalSection& operator=(const DCriticalSection&) = delete;

    // 0 on success, else the platform's error number.
    int Enter();
    int Leave();

    // The underlying mutex, for condition-variable waits inside the
    // portability layer.
    pthread_mutex_t* NativeHandle() { return &m_mutex; }

private:
    pthread_mutexattr_t m_attr;
    pthread_mutex_t m_mutex;
};
