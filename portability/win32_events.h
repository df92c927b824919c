// Windows-style event handles: CreateEvent, SetEvent, ResetEvent,
// PulseEvent, WaitForSingleObject and CloseHandle.
//
// A handle is the address of an XHandleObject. Waits answer 0 (satisfied),
// WAIT_TIMEOUT (258) or WAIT_FAILED (-1); ms = INFINITE waits without limit,
// on the monotonic clock.
//
// The functions declared extern "C" here belong to every library's exported
// surface under their C names (bindings/exports.txt), for hosts; the driver
// itself does not call them.
#pragma once

#include <cstdint>

#include "portability/waitable_event.h"
#include "portability/win32_types.h"

constexpr uint32_t XEVENT_HANDLE_TAG = 0x56FE23A5u;

class XHandleObject {
public:
    explicit XHandleObject(uint32_t tag) : m_tag(tag) {}
    virtual ~XHandleObject() = default;

    XHandleObject(const XHandleObject&) = delete;
    XHandleObject& operator=(const XHandleObject&) = delete;

    virtual DWORD WaitForSingleObject(DWORD ms) = 0;
    // 1 when closed now, 0 when it was already closed.
    virtual BOOL CloseHandle() = 0;
    virtual BOOL SetToSignaledState() = 0;

    // Null stays null; tag 0 accepts any object; an object of another tag
    // gives null.
    static XHandleObject* ObjectFromHandle(HANDLE handle, uint32_t tag);

    uint32_t Tag() const { return m_tag; }

private:
    const uint32_t m_tag;
};

class XEvent : public XHandleObject {
public:
    XEvent(bool manualReset, bool initialState);

    // Closed: WAIT_FAILED. Waiters woken by CloseHandle return 0.
    DWORD WaitForSingleObject(DWORD ms) override;
    // Wakes every waiter and returns once none is left inside a wait.
    BOOL CloseHandle() override;
    // Manual reset: signalled and every waiter woken. Auto reset: one waiter
    // woken, or signalled when no thread waits. 0 once closed.
    BOOL SetToSignaledState() override;

    BOOL Reset();
    BOOL Pulse();

private:
    // Guarded inside by its own mutex.
    WaitableEvent m_event;
};

// attributes and name are ignored.
HANDLE CreateEvent(void* attributes, BOOL manualReset, BOOL initialState, const wchar_t* name);
// 1, or 0 for a closed event or a handle that is not an event.
BOOL SetEvent(HANDLE handle);
BOOL ResetEvent(HANDLE handle);
// Wakes one waiter and clears the event, whatever its kind.
extern "C" BOOL PulseEvent(HANDLE handle);
// The object's own wait; WAIT_FAILED for a null handle.
DWORD WaitForSingleObject(HANDLE handle, DWORD ms);
// Closes and deletes the object: the close result, 0 for a null handle.
BOOL CloseHandle(HANDLE handle);
