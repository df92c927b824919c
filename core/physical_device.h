// velko_rp1210::CPhysicalDevice: the adapter-link interface through which a
// device drives its link. The WiFi link (velko_wifi::CWIFIDev) and the
// Bluetooth link (velko_bt::CBTDev) implement it; a device owns exactly one
// link object, made by one of the two factories below, and deletes it when
// the device is destroyed.
//
// Threads: PutFrame runs on the device's transmit thread and the OBD engine;
// Cmd2 on the transmit thread, client threads and the OBD engine; Support and
// ProtocolSupport under the device-list lock; SetProtocolCount under the
// device lock; GetProtocolSpeed and FirmwareUpdate on client threads. From
// Open until the object is deleted the link may call the frame callback at
// any time from its own threads. The data members are written by the link and
// read by the rest of the driver; the link owns their consistency, except the
// two identity texts, which the link rewrites (at every reconnection) while
// client threads copy them: both sides go through the calls below, under the
// identity lock.
#pragma once

#include <cwchar>

#include "portability/dcritical_section.h"
#include "rp1210/protocol_numbers.h"
#include "core/bus_load_block.h"
#include "core/device_records.h"

namespace velko_rp1210 {

// Receives every frame the link hands up: the context given to Open, a
// device frame and the frame's whole size. The device's callback stores the
// frame in its receive ring and returns 0.
using FrameCallback = short (*)(void* context, void* frame, unsigned short length);

class CPhysicalDevice {
public:
    static constexpr int kBusLoadChannels = 4;
    static constexpr size_t kFirmwareVersionSize = 32;
    static constexpr size_t kSerialNumberSize = 17;

    CPhysicalDevice();
    virtual ~CPhysicalDevice() = 0;

    CPhysicalDevice(const CPhysicalDevice&) = delete;
    CPhysicalDevice& operator=(const CPhysicalDevice&) = delete;

    // Starts the link and its threads; from then on every frame the link
    // delivers goes to callback(context, frame, length). 0 when the adapter
    // connection is up, else an RP1210 error code.
    virtual short Open(FrameCallback callback, void* context) = 0;
    // Stops the link. A second call does nothing harmful.
    virtual void Close() = 0;
    // Whether the link takes on a further connection with the same device
    // type (the adapter connection named by the first comma-separated token
    // of deviceParams). Nonzero: shared; 0: refused.
    virtual int Support(short deviceId, const wchar_t* deviceParams, const wchar_t* protocolParams);
    // Whether the protocol may use the link; the status block by value.
    virtual int ProtocolSupport(const char* protocolName, Rp1210SystemStatus status);
    // Sends one device frame. The number of bytes the link took (the frame's
    // full size: the adapter reports the transmission; 0: complete at once),
    // or a negated RP1210 error code.
    virtual short PutFrame(FrameHdr* frame, unsigned int timeoutMs) = 0;
    // A link or adapter command; kind 255 is a raw command for the adapter.
    virtual short Cmd2(short kind, RP1210_PROTOCOL protocol, const void* data, short length, void* reply,
                       short replyLength) = 0;
    // A client of the protocol has attached (on = 1) or left (on = 0).
    virtual void SetProtocolCount(RP1210_PROTOCOL protocol, int on);
    // The baud-rate text of the adapter connection the protocol uses, or null.
    virtual const char* GetProtocolSpeed(RP1210_PROTOCOL protocol) = 0;
    // Reflashes the adapter; a result code.
    virtual int FirmwareUpdate() = 0;

    // The number at the start of m_szFirmwareVersion (0 while it is empty),
    // read within the member's bounds.
    double FirmwareVersion() const;

    // The identity texts, copied whole under the identity lock into out
    // (kFirmwareVersionSize or kSerialNumberSize bytes, always ending in a
    // NUL), and rewritten under it from a text (cut to the member, the rest
    // of the member cleared).
    void CopyFirmwareVersion(char* out) const;
    void CopySerialNumber(char* out) const;
    void SetFirmwareVersionText(const char* text);
    void SetSerialNumberText(const char* text);

    // The adapter's firmware version, "%.6lf" (e.g. 0.016000); empty until
    // the link has identified the adapter.
    char m_szFirmwareVersion[kFirmwareVersionSize];
    // The adapter's serial number text.
    char m_szSerialNumber[kSerialNumberSize];
    // Bus-load statistics of CAN channels 1 to 4, kept by the link.
    BusLoadBlock m_BusLoad[kBusLoadChannels];

private:
    // Guards m_szFirmwareVersion and m_szSerialNumber; taken for a copy only,
    // never around another lock.
    mutable DCriticalSection m_IdentityLock;
};

}  // namespace velko_rp1210

namespace velko_wifi {

// The WiFi link for a device type beginning with 'W': a new link object, or
// null when none could be made.
velko_rp1210::CPhysicalDevice* WifiDev_CreateDevice(short deviceId, const wchar_t* deviceParams,
                                                    const wchar_t* protocolParams);

}  // namespace velko_wifi

// The Bluetooth link for any other device type: a new link object, or null.
// Exported under this plain name.
extern "C" velko_rp1210::CPhysicalDevice* velko_BtDev_CreateDevice(short deviceId, const wchar_t* deviceParams,
                                                                  const wchar_t* protocolParams);
