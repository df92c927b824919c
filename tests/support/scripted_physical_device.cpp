/*
 * Plays the part of a physical link whose answers a test scripts. The device keeps no script of
 * its own: results, holds, the receive callback and the call record live in a ScriptedLinkState,
 * shared by pointer, so a test can still read it after the device is gone. Device methods record
 * the call first and then pick the scripted result; Open stores the callback before recording.
 * Tests wait for calls with WaitFor, feed frames upwards with Inject and block PutFrame or Close
 * with the hold switches. One mutex guards all of this, and m_changed signals new calls and
 * changed holds.
 */
#include "scripted_physical_device.h"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace velko_test {

using velko_rp1210::CheckedFrameLength;
using velko_rp1210::FrameHdr;
using velko_rp1210::kFramePrefixSize;

void ScriptedLinkState::SetOpenResult(short result)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_openResult = result;
}

void ScriptedLinkState::SetSupportResult(int result)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_supportResult = result;
}

void ScriptedLinkState::SetProtocolSupportResult(int result)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_protocolSupportResult = result;
}

// Queued results are used once each, in order. With 5 and -1 queued, the first PutFrame returns 5,
// the second -1, and the third the frame's own size again.
void ScriptedLinkState::QueuePutFrameResult(short result)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_putFrameResults.push_back(result);
}

void ScriptedLinkState::SetCmd2Result(short result)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_cmd2Result = result;
}

void ScriptedLinkState::SetProtocolSpeed(const std::string& speed)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_speed = speed;
}

void ScriptedLinkState::SetFirmwareUpdateResult(int result)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_firmwareResult = result;
}

// A held PutFrame has no timeout of its own, so a test that sets this must clear it again or the
// calling thread stays blocked.
void ScriptedLinkState::HoldPutFrame(bool hold)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_holdPutFrame = hold;
    }
    // Wakes the held threads, which check the flag again: setting the hold lets none of them go.
    m_changed.notify_all();
}

void ScriptedLinkState::HoldClose(bool hold)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_holdClose = hold;
    }
    m_changed.notify_all();
}

short ScriptedLinkState::Inject(const std::vector<uint8_t>& frame)
{
    return Inject(frame.data(), static_cast<unsigned short>(frame.size()));
}

short ScriptedLinkState::Inject(const void* frame, unsigned short length)
{
    velko_rp1210::FrameCallback callback;
    void* context;
    {
        // Only the pointers are read under the lock. The callback runs without it, because it may
        // call back into the device, whose methods take this same non-recursive mutex.
        std::lock_guard<std::mutex> lock(m_lock);
        callback = m_callback;
        context = m_context;
    }
    // No callback is stored until Open has been called. Close does not clear it, so frames can
    // still be injected after a close.
    if (callback == nullptr) {
        return -1;
    }
    // The callback may keep the pointer only for the call; a copy lets the
    // test pass a temporary.
    std::vector<uint8_t> copy(static_cast<const uint8_t*>(frame), static_cast<const uint8_t*>(frame) + length);
    return callback(context, copy.data(), length);
}

bool ScriptedLinkState::HasCallback() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_callback != nullptr;
}

std::vector<LinkCall> ScriptedLinkState::Calls() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_calls;
}

std::vector<LinkCall> ScriptedLinkState::Calls(LinkOp op) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<LinkCall> calls;
    for (const LinkCall& call : m_calls) {
        if (call.op == op) {
            calls.push_back(call);
        }
    }
    return calls;
}

size_t ScriptedLinkState::Count(LinkOp op) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    size_t n = 0;
    for (const LinkCall& call : m_calls) {
        n += call.op == op ? 1 : 0;
    }
    return n;
}

// Counts from the start of the record, not from this call: to wait for one more PutFrame after
// two, ask for 3. It returns at once if the count is already reached, and false on timeout.
bool ScriptedLinkState::WaitFor(LinkOp op, size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        size_t n = 0;
        for (const LinkCall& call : m_calls) {
            n += call.op == op ? 1 : 0;
        }
        return n >= count;
    });
}

// Takes m_lock itself, so callers must not hold it.
void ScriptedLinkState::Record(LinkCall call)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_calls.push_back(std::move(call));
    }
    m_changed.notify_all();
}

ScriptedPhysicalDevice::ScriptedPhysicalDevice(std::shared_ptr<ScriptedLinkState> state) : m_state(std::move(state))
{
}

ScriptedPhysicalDevice::~ScriptedPhysicalDevice()
{
    // The state outlives the device through the test's own pointer, so the destruction can be seen
    // afterwards.
    m_state->Record(LinkCall{LinkOp::Destroyed});
}

void ScriptedPhysicalDevice::SetFirmwareVersion(double version)
{
    char text[kFirmwareVersionSize];
    // Six decimals, so 3.5 becomes "3.500000"; a text too long for the buffer is cut, not overrun.
    std::snprintf(text, sizeof text, "%.6lf", version);
    SetFirmwareVersionText(text);
}

void ScriptedPhysicalDevice::SetSerialNumber(const char* serial)
{
    SetSerialNumberText(serial);
}

short ScriptedPhysicalDevice::Open(velko_rp1210::FrameCallback callback, void* context)
{
    short result;
    {
        std::lock_guard<std::mutex> lock(m_state->m_lock);
        // Stored even when the scripted result is a failure, so a test can inject frames after a
        // refused open.
        m_state->m_callback = callback;
        m_state->m_context = context;
        result = m_state->m_openResult;
    }
    // Recorded after the callback is in place: a test that waits for Open can inject right away.
    m_state->Record(LinkCall{LinkOp::Open});
    return result;
}

void ScriptedPhysicalDevice::Close()
{
    // Recorded before the wait, so a test can wait for the Close call and know that it has begun
    // while it is still held.
    m_state->Record(LinkCall{LinkOp::Close});
    std::unique_lock<std::mutex> lock(m_state->m_lock);
    m_state->m_changed.wait(lock, [&] { return !m_state->m_holdClose; });
}

int ScriptedPhysicalDevice::Support(short deviceId, const wchar_t* deviceParams, const wchar_t* protocolParams)
{
    LinkCall call{LinkOp::Support};
    call.deviceId = deviceId;
    // Null is recorded as an empty text, because a string must not be built from a null pointer;
    // the record does not tell the two apart.
    call.deviceParams = deviceParams != nullptr ? deviceParams : L"";
    call.protocolParams = protocolParams != nullptr ? protocolParams : L"";
    m_state->Record(std::move(call));
    std::lock_guard<std::mutex> lock(m_state->m_lock);
    return m_state->m_supportResult;
}

int ScriptedPhysicalDevice::ProtocolSupport(const char* protocolName, velko_rp1210::Rp1210SystemStatus status)
{
    LinkCall call{LinkOp::ProtocolSupport};
    call.protocolName = protocolName != nullptr ? protocolName : "";
    call.status = status;
    m_state->Record(std::move(call));
    std::lock_guard<std::mutex> lock(m_state->m_lock);
    return m_state->m_protocolSupportResult;
}

short ScriptedPhysicalDevice::PutFrame(FrameHdr* frame, unsigned int timeoutMs)
{
    LinkCall call{LinkOp::PutFrame};
    call.timeoutMs = timeoutMs;
    // The answer for a null frame or one whose length check fails, unless a queued result replaces
    // it.
    short fullSize = -284;
    if (frame != nullptr) {
        // The frame lies in a buffer of a whole frame's size at most; its
        // length field says how much of it is the frame.
        const int32_t length = CheckedFrameLength(frame, sizeof(FrameHdr));
        // A frame that fails the check is recorded with empty bytes.
        if (length >= 0) {
            const uint8_t* bytes = reinterpret_cast<const uint8_t*>(frame);
            call.bytes.assign(bytes, bytes + kFramePrefixSize + static_cast<size_t>(length));
            fullSize = static_cast<short>(kFramePrefixSize + static_cast<size_t>(length));
        }
    }
    // Recorded before the hold, so a test can see the frame arrive while its sender is still
    // blocked.
    m_state->Record(std::move(call));
    std::unique_lock<std::mutex> lock(m_state->m_lock);
    m_state->m_changed.wait(lock, [&] { return !m_state->m_holdPutFrame; });
    // Looked at only after the hold ends, so a result queued while the call is blocked still
    // applies to it.
    if (!m_state->m_putFrameResults.empty()) {
        const short result = m_state->m_putFrameResults.front();
        m_state->m_putFrameResults.pop_front();
        return result;
    }
    return fullSize;
}

short ScriptedPhysicalDevice::Cmd2(short kind, velko_rp1210::RP1210_PROTOCOL protocol, const void* data,
                                   short length, void* reply, short replyLength)
{
    LinkCall call{LinkOp::Cmd2};
    call.kind = kind;
    call.protocol = protocol;
    call.length = length;
    // Only whether a reply buffer was given is noted; nothing is written to it, so the caller
    // finds it unchanged.
    call.replyGiven = reply != nullptr;
    call.replyLength = replyLength;
    if (data != nullptr && length > 0) {
        call.bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
    }
    m_state->Record(std::move(call));
    std::lock_guard<std::mutex> lock(m_state->m_lock);
    return m_state->m_cmd2Result;
}

void ScriptedPhysicalDevice::SetProtocolCount(velko_rp1210::RP1210_PROTOCOL protocol, int on)
{
    LinkCall call{LinkOp::SetProtocolCount};
    call.protocol = protocol;
    // The on value is stored in kind, the field that holds the command kind for Cmd2.
    call.kind = on;
    m_state->Record(std::move(call));
}

const char* ScriptedPhysicalDevice::GetProtocolSpeed(velko_rp1210::RP1210_PROTOCOL protocol)
{
    LinkCall call{LinkOp::GetProtocolSpeed};
    call.protocol = protocol;
    m_state->Record(std::move(call));
    std::lock_guard<std::mutex> lock(m_state->m_lock);
    // An empty speed, also the way to script "no speed known", is answered with null.
    if (m_state->m_speed.empty()) {
        return nullptr;
    }
    // Copied into the device so that the returned pointer stays valid after the lock is released,
    // even if the test sets another speed. The next GetProtocolSpeed on this device may invalidate
    // it.
    m_speedText = m_state->m_speed;
    return m_speedText.c_str();
}

int ScriptedPhysicalDevice::FirmwareUpdate()
{
    // Returns as soon as the call is recorded: no update is simulated and no hold applies.
    m_state->Record(LinkCall{LinkOp::FirmwareUpdate});
    std::lock_guard<std::mutex> lock(m_state->m_lock);
    return m_state->m_firmwareResult;
}

}  // namespace velko_test
