/*
 * Puts a process-wide lock and a null check in front of DIniImpl, which does the file work. Each
 * public method takes the lock first and then forwards, returning 0 when there is no
 * implementation. The lock is shared by all objects because two of them may name the same file.
 */
#include "portability/dini.h"

#include "portability/dini_impl.h"

#include "portability/dcritical_section.h"
#include "portability/dmonitor.h"

#include <new>

namespace {

// Serialises every whole DIni operation of the process, so that no reader
// or writer ever sees or leaves a half-edited file. Built on first use and
// never destroyed, so a DIni used by a static destructor still finds it.
DCriticalSection& IniLock()
{
    // The language makes this initialisation run once even when several threads arrive together.
    static DCriticalSection* lock = new DCriticalSection;
    return *lock;
}

} // namespace

DIni::DIni(const wchar_t* path) : m_impl(nullptr)
{
    DMonitor hold(IniLock());
    m_impl = new (std::nothrow) DIniImpl;
    // An implementation that reports itself unusable is dropped here, so the other methods need
    // only test for null.
    if (m_impl != nullptr && !m_impl->IsUsable()) {
        delete m_impl;
        m_impl = nullptr;
    }
    if (m_impl != nullptr && path != nullptr) {
        m_impl->Open(path);
    }
}

DIni::~DIni()
{
    DMonitor hold(IniLock());
    delete m_impl;
}

int DIni::Open(const wchar_t* path)
{
    DMonitor hold(IniLock());
    return m_impl != nullptr ? m_impl->Open(path) : 0;
}

void DIni::Close()
{
    DMonitor hold(IniLock());
    if (m_impl != nullptr) {
        m_impl->Close();
    }
}

int DIni::GetSectionNames(wchar_t* buffer, int size)
{
    DMonitor hold(IniLock());
    return m_impl != nullptr ? m_impl->GetSectionNames(buffer, size) : 0;
}

int DIni::GetKeyNames(const wchar_t* section, wchar_t* buffer, int size)
{
    DMonitor hold(IniLock());
    return m_impl != nullptr ? m_impl->GetKeyNames(section, buffer, size) : 0;
}

int DIni::GetSection(const wchar_t* section, wchar_t* buffer, int size)
{
    DMonitor hold(IniLock());
    return m_impl != nullptr ? m_impl->GetSection(section, buffer, size) : 0;
}

int DIni::PutSection(const wchar_t* section, const wchar_t* entries)
{
    DMonitor hold(IniLock());
    return m_impl != nullptr ? m_impl->PutSection(section, entries) : 0;
}

int DIni::GetKeyValue(const wchar_t* section, const wchar_t* key, const wchar_t* defaultValue,
                      wchar_t* out, int size)
{
    DMonitor hold(IniLock());
    return m_impl != nullptr ? m_impl->GetKeyValue(section, key, defaultValue, out, size) : 0;
}

// The lock must span the whole call: the write uses file offsets found by an earlier scan, and an
// edit in between would make them point at the wrong bytes.
int DIni::PutKeyValue(const wchar_t* section, const wchar_t* key, const wchar_t* value)
{
    DMonitor hold(IniLock());
    return m_impl != nullptr ? m_impl->PutKeyValue(section, key, value) : 0;
}
