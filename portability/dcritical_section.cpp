/*
 * Wraps a recursive pthread mutex whose lifetime is that of the object, so no thread may hold or
 * wait for it at destruction.
 */
#include "portability/dcritical_section.h"

DCriticalSection::DCriticalSection()
{
    pthread_mutexattr_init(&m_attr);
    // This must precede the mutex's initialisation, which takes the type from m_attr.
    pthread_mutexattr_settype(&m_attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_mutex, &m_attr);
}

DCriticalSection::~DCriticalSection()
{
    pthread_mutex_destroy(&m_mutex);
    pthread_mutexattr_destroy(&m_attr);
}

int DCriticalSection::Enter()
{
    return pthread_mutex_lock(&m_mutex);
}

int DCriticalSection::Leave()
{
    return pthread_mutex_unlock(&m_mutex);
}
