#include "portability/dynamic_library.h"

#include <cstdio>
#include <cwchar>
#include <dlfcn.h>
#include <new>
#include <string>

#include "portability/dmonitor.h"

namespace {

constexpr size_t kMaximumPath = 4095;

bool Narrow(const wchar_t* text, std::string* out)
{
    std::mbstate_t state{};
    const wchar_t* source = text;
    size_t length = wcsrtombs(nullptr, &source, 0, &state);
    if (length == static_cast<size_t>(-1)) {
        return false;
    }
    out->assign(length + 1, '\0');
    state = std::mbstate_t{};
    source = text;
    wcsrtombs(&(*out)[0], &source, length + 1, &state);
    out->resize(length);
    return true;
}

const char* LoaderError()
{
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
    Unload();
    if (path == nullptr || wcsnlen(path, kMaximumPath + 1) > kMaximumPath) {
        return IsLoaded();
    }
    std::string narrowPath;
    if (!Narrow(path, &narrowPath)) {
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
    if (!Narrow(name, &narrowName)) {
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
