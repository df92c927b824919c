/*
 * Maps Windows-style event calls onto C++ objects whose addresses serve as handles. Each call
 * turns its handle back into an object with ObjectFromHandle: the event calls insist on the event
 * tag, while waiting and closing take any object and rely on its virtual methods. XEvent passes
 * the work to its WaitableEvent and translates the outcome. CloseHandle deletes the object, so the
 * handle must not be used afterwards.
 */
#include "portability/win32_events.h"

#include <new>

XHandleObject* XHandleObject::ObjectFromHandle(HANDLE handle, uint32_t tag)
{
    XHandleObject* object = static_cast<XHandleObject*>(handle);
    // Tag() reads the object's memory, so a non-null handle must point to a live object even when
    // the answer is null.
    if (object == nullptr || (tag != 0 && object->Tag() != tag)) {
        return nullptr;
    }
    return object;
}

XEvent::XEvent(bool manualReset, bool initialState)
    : XHandleObject(XEVENT_HANDLE_TAG), m_event(manualReset, initialState)
{
}

DWORD XEvent::WaitForSingleObject(DWORD ms)
{
    // The 64-bit limit keeps the longest finite wait, 4294967294 ms, positive and apart from -1.
    int64_t limit = ms == INFINITE ? -1 : static_cast<int64_t>(ms);
    switch (m_event.Wait(limit, "pthread_cond_wait returned error (other than EINTR)")) {
    case WaitableEvent::Outcome::kSignalled:
        return WAIT_OBJECT_0;
    case WaitableEvent::Outcome::kTimedOut:
        return WAIT_TIMEOUT;
    default:
        return WAIT_FAILED;
    }
}

BOOL XEvent::CloseHandle()
{
    return m_event.Close() ? TRUE : FALSE;
}

BOOL XEvent::SetToSignaledState()
{
    return m_event.Set() ? TRUE : FALSE;
}

BOOL XEvent::Reset()
{
    m_event.Reset();
    return TRUE;
}

BOOL XEvent::Pulse()
{
    m_event.Pulse();
    return TRUE;
}

HANDLE CreateEvent(void* /*attributes*/, BOOL manualReset, BOOL initialState, const wchar_t* /*name*/)
{
    // ObjectFromHandle casts back to XHandleObject*, so the address must be taken as that type
    // before it becomes void*. When memory runs out the handle is null.
    return static_cast<XHandleObject*>(new (std::nothrow) XEvent(manualReset != FALSE, initialState != FALSE));
}

BOOL SetEvent(HANDLE handle)
{
    XHandleObject* object = XHandleObject::ObjectFromHandle(handle, XEVENT_HANDLE_TAG);
    return object != nullptr ? object->SetToSignaledState() : FALSE;
}

BOOL ResetEvent(HANDLE handle)
{
    XHandleObject* object = XHandleObject::ObjectFromHandle(handle, XEVENT_HANDLE_TAG);
    // The tag check makes this downcast valid; Reset is not part of XHandleObject.
    return object != nullptr ? static_cast<XEvent*>(object)->Reset() : FALSE;
}

BOOL PulseEvent(HANDLE handle)
{
    XHandleObject* object = XHandleObject::ObjectFromHandle(handle, XEVENT_HANDLE_TAG);
    return object != nullptr ? static_cast<XEvent*>(object)->Pulse() : FALSE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD ms)
{
    XHandleObject* object = XHandleObject::ObjectFromHandle(handle, 0);
    return object != nullptr ? object->WaitForSingleObject(ms) : WAIT_FAILED;
}

BOOL CloseHandle(HANDLE handle)
{
    XHandleObject* object = XHandleObject::ObjectFromHandle(handle, 0);
    if (object == nullptr) {
        return FALSE;
    }
    // Closing first lets every waiter leave before delete destroys the event they wait on.
    BOOL result = object->CloseHandle();
    delete object;
    return result;
}
