// Windows-style critical sections over a caller-provided record. The
// section is recursive. Every call accepts null and then does nothing.
//
// The functions declared extern "C" here belong to every library's exported
// surface under their C names (bindings/exports.txt), for hosts; the driver
// itself does not call them.
#pragma once

#include <pthread.h>

#include "portability/win32_types.h"

struct CriticalSectionRecord {
    pthread_mutex_t mutex;
    pthread_mutexattr_t attribute;
};

// 0, or the first error number.
int InitializeCriticalSection(CriticalSectionRecord* cs);
// The mutex's destroy result.
int DeleteCriticalSection(CriticalSectionRecord* cs);
// Locks, blocking; the platform's result.
int EnterCriticalSection(CriticalSectionRecord* cs);
// 0, or nonzero after printing "pthread_mutex_unlock failed.." when the
// caller does not hold the section.
int LeaveCriticalSection(CriticalSectionRecord* cs);
// 1 when taken, 0 when another thread holds it (or cs is null).
extern "C" BOOL TryEnterCriticalSection(CriticalSectionRecord* cs);
