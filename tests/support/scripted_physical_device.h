// A test-only adapter link: implements CPhysicalDevice, records every call,
// answers with scripted results and injects frames through the callback the
// device gave Open. The record lives in a shared ScriptedLinkState, so a test
// can read it after the device has deleted the link.
//
// Thread-safe: the device's threads call the link while the test scripts and
// reads it. The state's mutex guards everything in it; the frame callback is
// called without it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/physical_device.h"

namespace velko_test {

enum class LinkOp { Open, Close, Support, ProtocolSupport, PutFrame, Cmd2, SetProtocolCount, GetProtocolSpeed,
                    FirmwareUpdate, Destroyed };

struct LinkCall {
    explicit LinkCall(LinkOp o) : op(o) {}

    LinkOp op;
    int32_t protocol = -1;             // Cmd2, SetProtocolCount, GetProtocolSpeed
    int kind = 0;                      // Cmd2 kind; SetProtocolCount on
    short deviceId = 0;                // Support
    std::wstring deviceParams;         // Support
    std::wstring protocolParams;       // Support
    std::string protocolName;          // ProtocolSupport
    velko_rp1210::Rp1210SystemStatus status{};  // ProtocolSupport
    std::vector<uint8_t> bytes;        // PutFrame: the whole frame; Cmd2: the command bytes
    unsigned int timeoutMs = 0;        // PutFrame
    short length = 0;                  // Cmd2 length argument
    bool replyGiven = false;           // Cmd2: a reply buffer was passed
    short replyLength = 0;             // Cmd2
};

class ScriptedLinkState {
public:
    // --- Scripts (each takes effect from the next call) -------------------
    void SetOpenResult(short result);
    void SetSupportResult(int result);
    void SetProtocolSupportResult(int result);
    // Results for the next PutFrame calls, in order; when none is queued
    // PutFrame returns the frame's full size (4 + its length).
    void QueuePutFrameResult(short result);
    void SetCmd2Result(short result);
    void SetProtocolSpeed(const std::string& speed);  // empty: null
    void SetFirmwareUpdateResult(int result);
    // While held, PutFrame waits (it records the call first).
    void HoldPutFrame(bool hold);
    // While held, Close waits (it records the call first).
    void HoldClose(bool hold);

    // --- Frames up ---------------------------------------------------------
    // Calls the callback given to Open with the bytes; -1 when Open has not
    // been called.
    short Inject(const std::vector<uint8_t>& frame);
    short Inject(const void* frame, unsigned short length);
    bool HasCallback() const;

    // --- Record --------------------------------------------------------------
    std::vector<LinkCall> Calls() const;
    std::vector<LinkCall> Calls(LinkOp op) const;
    size_t Count(LinkOp op) const;
    // Waits until at least `count` calls of `op` are recorded; false after
    // timeoutMs.
    bool WaitFor(LinkOp op, size_t count, int timeoutMs) const;

private:
    friend class ScriptedPhysicalDevice;
    void Record(LinkCall call);

    mutable std::mutex m_lock;  // guards every member below
    mutable std::condition_variable m_changed;
    std::vector<LinkCall> m_calls;
    velko_rp1210::FrameCallback m_callback = nullptr;
    void* m_context = nullptr;
    short m_openResult = 0;
    int m_supportResult = 0;
    int m_protocolSupportResult = 1;
    std::deque<short> m_putFrameResults;
    short m_cmd2Result = 0;
    std::string m_speed;
    int m_firmwareResult = 0;
    bool m_holdPutFrame = false;
    bool m_holdClose = false;
};

class ScriptedPhysicalDevice : public velko_rp1210::CPhysicalDevice {
public:
    explicit ScriptedPhysicalDevice(std::shared_ptr<ScriptedLinkState> state = std::make_shared<ScriptedLinkState>());
    ~ScriptedPhysicalDevice() override;

    const std::shared_ptr<ScriptedLinkState>& State() const { return m_state; }

    // Writes m_szFirmwareVersion as the links do ("%.6lf") and the serial
    // number text.
    void SetFirmwareVersion(double version);
    void SetSerialNumber(const char* serial);

    short Open(velko_rp1210::FrameCallback callback, void* context) override;
    void Close() override;
    int Support(short deviceId, const wchar_t* deviceParams, const wchar_t* protocolParams) override;
    int ProtocolSupport(const char* protocolName, velko_rp1210::Rp1210SystemStatus status) override;
    short PutFrame(velko_rp1210::FrameHdr* frame, unsigned int timeoutMs) override;
    short Cmd2(short kind, velko_rp1210::RP1210_PROTOCOL protocol, const void* data, short length, void* reply,
               short replyLength) override;
    void SetProtocolCount(velko_rp1210::RP1210_PROTOCOL protocol, int on) override;
    const char* GetProtocolSpeed(velko_rp1210::RP1210_PROTOCOL protocol) override;
    int FirmwareUpdate() override;

private:
    std::shared_ptr<ScriptedLinkState> m_state;
    // The text GetProtocolSpeed hands out; written under the state's mutex,
    // kept alive as long as the link.
    std::string m_speedText;
};

}  // namespace velko_test
