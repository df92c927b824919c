/*
 * Loads shared libraries through the dlopen family using wide-character paths and symbol names.
 * The outer class forwards every call to a heap-allocated implementation that owns the loader
 * handle; if that allocation failed, calls report false or null instead of crashing. Loading drops
 * the previous library first, so an address obtained from a look-up must not be used after a later
 * load, unload or destruction.
 */
#include "portability/dynamic_library.h"
#include "portability/text_conversion.h"

#include <cstdio>
#include <cwchar>
#include <dlfcn.h>
#include <new>
#include <string>

#include "portability/dmonitor.h"

namespace {

constexpr size_t kMaximumPath = 4095;

const char* LoaderError()
{
    // dlerror clears its message when read, so it is called once per failure; the empty text keeps
    // a null pointer away from the %s in the callers' printf.
    const char* error = dlerror();
    return error != nullptr ? error : "";
}

}  // namespace

DCriticalSection& DynamicLibraryLock()
{
    static DCriticalSection lock;
    return lock;
}

DCriticalSection& g_dynamic_library_lock = DynamicLibraryLock();

DDynamicLibraryImpl::DDynamicLibraryImpl(const wchar_t* path) : m_handle(nullptr)
{
    if (path != nullptr) {
        Load(path);
    }
}

DDynamicLibraryImpl::~DDynamicLibraryImpl()
{
    Unload();
}

bool DDynamicLibraryImpl::Load(const wchar_t* path)
{
    // Runs before the path is checked, so even a null or over-long path drops the library held
    // until now.
    Unload();
    // The bounded count stops after 4096 characters: a path of 4095 passes, one of 4096 or more is
    // refused without being scanned to its end.
    if (path == nullptr || wcsnlen(path, kMaximumPath + 1) > kMaximumPath) {
        return IsLoaded();
    }
    std::string narrowPath;
    if (!NarrowText(path, &narrowPath)) {
        return IsLoaded();
    }
    m_handle = dlopen(narrowPath.c_str(), RTLD_LAZY);
    if (m_handle == nullptr) {
        printf("\nDDynamicLib=> %s error  = %s\n", narrowPath.c_str(), LoaderError());
        fflush(stdout);
    }
    return IsLoaded();
}

void DDynamicLibraryImpl::Unload()
{
    if (m_handle == nullptr) {
        return;
    }
    DMonitor hold(DynamicLibraryLock());
    if (dlclose(m_handle) != 0) {
        printf("Library failed to unload due to error ( %s)\n", LoaderError());
        fflush(stdout);
    } else {
        // Cleared only after a successful dlclose; otherwise IsLoaded stays true and a later
        // Unload tries again.
        m_handle = nullptr;
    }
}

bool DDynamicLibraryImpl::IsLoaded()
{
    return m_handle != nullptr;
}

void* DDynamicLibraryImpl::GetProcedureByName(const wchar_t* name)
{
    if (m_handle == nullptr || name == nullptr) {
        return nullptr;
    }
    std::string narrowName;
    if (!NarrowText(name, &narrowName)) {
        return nullptr;
    }
    DMonitor hold(DynamicLibraryLock());
    return dlsym(m_handle, narrowName.c_str());
}

DDynamicLibrary::DDynamicLibrary(const wchar_t* path)
    : m_impl(new (std::nothrow) DDynamicLibraryImpl(path))
{
}

DDynamicLibrary::~DDynamicLibrary()
{
    delete m_impl;
}

bool DDynamicLibrary::Load(const wchar_t* path)
{
    return m_impl != nullptr && m_impl->Load(path);
}

void DDynamicLibrary::Unload()
{
    if (m_impl != nullptr) {
        m_impl->Unload();
    }
}

bool DDynamicLibrary::IsLoaded()
{
    return m_impl != nullptr && m_impl->IsLoaded();
}

void* DDynamicLibrary::GetProcedureByName(const wchar_t* name)
{
    return m_impl != nullptr ? m_impl->GetProcedureByName(name) : nullptr;
}
