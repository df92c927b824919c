// DDynamicLibrary: a shared library loaded by path, with symbol look-up.
//
// Symbol look-up and unloading of every DDynamicLibrary are serialised by
// the process-wide g_dynamic_library_lock.
#pragma once

#include "portability/dcritical_section.h"

class IDynamicLibrary {
public:
    virtual ~IDynamicLibrary() = default;
    virtual bool Load(const wchar_t* path) = 0;
    virtual void Unload() = 0;
    virtual bool IsLoaded() = 0;
    virtual void* GetProcedureByName(const wchar_t* name) = 0;
};

class DDynamicLibraryImpl : public IDynamicLibrary {
public:
    // Loads path at once when it is not null.
    explicit DDynamicLibraryImpl(const wchar_t* path);
    ~DDynamicLibraryImpl() override;

    // Unloads first; a null path or one of more than 4095 characters loads
    // nothing. Opens with lazy binding, printing the loader's error on
    // failure. Returns whether a library is loaded.
    bool Load(const wchar_t* path) override;
    // On failure prints the loader's error and keeps the handle.
    void Unload() override;
    bool IsLoaded() override;
    // Null when nothing is loaded or the name is unknown.
    void* GetProcedureByName(const wchar_t* name) override;

private:
    // The loader's handle, null when nothing is loaded. Used by the owner's
    // thread; the loader calls on it run under g_dynamic_library_lock.
    void* m_handle;
};

class DDynamicLibrary : public IDynamicLibrary {
public:
    explicit DDynamicLibrary(const wchar_t* path = nullptr);
    // Unloads.
    ~DDynamicLibrary() override;

    DDynamicLibrary(const DDynamicLibrary&) = delete;
    DDynamicLibrary& operator=(const DDynamicLibrary&) = delete;

    bool Load(const wchar_t* path) override;
    void Unload() override;
    bool IsLoaded() override;
    void* GetProcedureByName(const wchar_t* name) override;

private:
    DDynamicLibraryImpl* m_impl;
};

// The lock around symbol look-up and unloading, built on first use (at load
// at the latest), so code run from other static constructors may use it.
DCriticalSection& DynamicLibraryLock();
extern DCriticalSection& g_dynamic_library_lock;
