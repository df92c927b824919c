/*
 * Maps critical-section calls onto a recursive pthread mutex held in the caller's record.
 * Initialisation must succeed before the section is entered, and deletion comes last, when no
 * thread holds it.
 */
#include "portability/critical_section_calls.h"

#include <cstdio>

int InitializeCriticalSection(CriticalSectionRecord* cs)
{
    if (cs == nullptr) {
        return 0;
    }
    int result = pthread_mutexattr_init(&cs->attribute);
    if (result != 0) {
        return result;
    }
    // The type must be set before pthread_mutex_init, which reads the attribute; a default mutex
    // would not promise that its owner can lock it again.
    result = pthread_mutexattr_settype(&cs->attribute, PTHREAD_MUTEX_RECURSIVE);
    if (result != 0) {
        return result;
    }
    return pthread_mutex_init(&cs->mutex, &cs->attribute);
}

int DeleteCriticalSection(CriticalSectionRecord* cs)
{
    if (cs == nullptr) {
        return 0;
    }
    pthread_mutexattr_destroy(&cs->attribute);
    return pthread_mutex_destroy(&cs->mutex);
}

int EnterCriticalSection(CriticalSectionRecord* cs)
{
    return cs != nullptr ? pthread_mutex_lock(&cs->mutex) : 0;
}

int LeaveCriticalSection(CriticalSectionRecord* cs)
{
    if (cs == nullptr) {
        return 0;
    }
    int result = pthread_mutex_unlock(&cs->mutex);
    if (result != 0) {
        puts("pthread_mutex_unlock failed..");
        fflush(stdout);
    }
    return result;
}

BOOL TryEnterCriticalSection(CriticalSectionRecord* cs)
{
    // && binds tighter than ?:, so null gives FALSE without a trylock.
    return cs != nullptr && pthread_mutex_trylock(&cs->mutex) == 0 ? TRUE : FALSE;
}
