// CBTDev's firmware check and update: the check of the first identification
// (and the upload it may start), the check after an upload, and the upload
// itself over the link's connection.
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/ini_names.h"
#include "links/bluetooth/bt_dev.h"
#include "links/bluetooth/bt_firmware_image.h"
#include "links/bluetooth/bt_firmware_status.h"
#include "links/bluetooth/bt_firmware_upload.h"
#include "portability/dini.h"
#include "portability/dmonitor.h"
#include "portability/platform_log.h"
#include "portability/sleep_calls.h"
#include "rp1210/firmware_number.h"
#include "rp1210/vci_type.h"

namespace velko_bt {

namespace {
const char kTag[] = "RP1210_TEST";
const char kFailTag[] = "debug_test";
constexpr int kBinLoadValueSize = 64;
// After an upload the adapter restarts; then the connection is reopened.
constexpr uint32_t kAdapterRestartMs = 5000;
constexpr int kReopenAttempts = 5;
constexpr uint32_t kReopenWaitMs = 3000;
// How long an explicit update waits for the receive thread to stop reading.
constexpr int32_t kPauseAckWaitMs = 5000;
constexpr uint32_t kProtocolMessageSendMs = 1000;
constexpr uint32_t kProtocolMessagePauseMs = 100;
constexpr uint32_t kResumePauseMs = 100;

// The image file whole; false when it cannot be read.
bool ReadImageFile(const std::string& path, std::vector<uint8_t>* image)
{
    if (path.empty()) {
        return false;
    }
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    image->clear();
    uint8_t chunk[4096];
    size_t got = 0;
    bool ok = true;
    while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
        if (image->size() + got > static_cast<size_t>(INT32_MAX)) {
            ok = false;
            break;
        }
        image->insert(image->end(), chunk, chunk + got);
    }
    ok = ok && std::ferror(file) == 0;
    std::fclose(file);
    return ok;
}

// The image of the adapter: its path built from the family's image name,
// its bytes read and its structure checked.
bool LoadImage(const AdapterFirmware& adapter, std::vector<uint8_t>* image, ImageInfo* info)
{
    if (!BuildFirmwarePath(adapter.imageName) || !ReadImageFile(FirmwarePath(), image)) {
        return false;
    }
    *info = ReadImageInfo(image->data(), image->size(), image->size());
    return info->valid;
}
}  // namespace

// The connection as the upload's channel; the caller holds the send lock.
class CBTDev::UploadChannel : public IFirmwareChannel {
public:
    explicit UploadChannel(CBTDev& link, int port) : m_link(link), m_port(port) {}
    int Send(const uint8_t* data, int length, uint32_t timeoutMs) override
    {
        return m_link.m_transmit->SendDataBlock(data, length, timeoutMs, m_port);
    }
    int Read(uint8_t* buffer, int length, int timeoutMs) override
    {
        return m_link.ReadPort(m_port, buffer, length, timeoutMs);
    }

private:
    CBTDev& m_link;
    int m_port;
};

void CBTDev::GetAutoReflashStatus(wchar_t* autoValue, wchar_t* verifyOnConnect, int size)
{
    wchar_t diagIni[velko_rp1210::kIniNameSize] = {};
    if (!velko_rp1210::CopyIniName(velko_rp1210::g_szDiagIni, diagIni, velko_rp1210::kIniNameSize) ||
        diagIni[0] == L'\0') {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "CBTDev::GetAutoReflashStatus() g_szDiagIni not defined yet");
        return;
    }
    DIni ini(diagIni);
    ini.GetKeyValue(L"BinLoad", L"Auto", L"", autoValue, size);
    ini.GetKeyValue(L"BinLoad", L"VerifyOnConnect", L"", verifyOnConnect, size);
}

void CBTDev::SetAdapterVersionText(double version)
{
    char text[kFirmwareVersionSize] = {};
    if (velko_rp1210::FormatFirmwareNumber(version, text, sizeof(text))) {
        SetFirmwareVersionText(text);
    }
}

int CBTDev::VerifyFirmware(int* port, const char* identity, size_t count)
{
    const int family = velko_rp1210::VciType();
    if (!FamilyTakesFirmwareUpdate(family)) {
        return 1;
    }
    const AdapterFirmware adapter = FindAdapterFirmware(identity, count, family);
    if (!adapter.found) {
        return 1;
    }
    SetAdapterVersionText(adapter.version);
    std::vector<uint8_t> image;
    ImageInfo info{};
    if (!LoadImage(adapter, &image, &info)) {
        // No image, or one that is not an image: nothing to compare, nothing
        // uploaded.
        return 1;
    }
    wchar_t autoValue[kBinLoadValueSize] = {};
    wchar_t verifyOnConnect[kBinLoadValueSize] = {};
    GetAutoReflashStatus(autoValue, verifyOnConnect, kBinLoadValueSize);
    const FirmwareDecision decision =
        DecideFirmware(adapter.version, info.version, BinLoadFlagSet(autoValue), BinLoadFlagSet(verifyOnConnect));
    g_fw_stat.store(decision.status);
    if (!decision.upload) {
        return 1;
    }
    __android_log_print(ANDROID_LOG_INFO, kTag, "%s", decision.message);
    return UpdateDevice(port, image, info.mode);
}

int CBTDev::VerifyReflash(const char* identity, size_t count)
{
    const int family = velko_rp1210::VciType();
    if (!FamilyTakesFirmwareUpdate(family)) {
        return 1;
    }
    const AdapterFirmware adapter = FindAdapterFirmware(identity, count, family);
    if (adapter.found) {
        SetAdapterVersionText(adapter.version);
        std::vector<uint8_t> image;
        ImageInfo info{};
        if (LoadImage(adapter, &image, &info) && adapter.version == info.version) {
            g_fw_stat.store(kFwCurrent);
            __android_log_print(ANDROID_LOG_INFO, kTag, "Reflash verified: firmware = v%.6lf", adapter.version);
            return 1;
        }
    }
    __android_log_print(ANDROID_LOG_INFO, kTag, "Reflash verification failed");
    return 0;
}

int CBTDev::UpdateDevice(int* port, const std::vector<uint8_t>& image, uint8_t mode)
{
    g_fw_size.store(static_cast<int32_t>(image.size()));
    g_fw_completed.store(0);
    g_fw_stat.store(kFwUploading);
    bool uploaded = false;
    {
        // No other bytes reach the adapter from the header to the last
        // answer: batches and raw commands wait for the send lock.
        DMonitor hold(m_transmit->SendLock());
        UploadChannel channel(*this, port != nullptr ? *port : 0);
        uploaded = UploadImage(channel, image.data(), image.size(), mode);
        if (uploaded) {
            // The adapter restarts: the link takes no traffic until it has
            // been identified again and its connections asked for.
            m_online.store(false);
        }
    }
    if (!uploaded) {
        g_fw_stat.store(kFwFailed);
        __android_log_print(ANDROID_LOG_ERROR, kFailTag, "Firmware upgrade failed");
        return 0;
    }
    g_fw_stat.store(kFwUploaded);
    VelkoBtClose();
    PauseUnlessStopping(kAdapterRestartMs);
    std::printf("Reopen port, device should have reconnected to us by now\n");
    std::fflush(stdout);
    if (g_bInitDeviceFirstInit.load()) {
        const int reopened = ReopenPort(kReopenAttempts, kReopenWaitMs);
        if (port != nullptr) {
            *port = reopened == 0 ? 0 : -1;
        }
        if (reopened != 0) {
            return 0;
        }
    }
    m_reflashPending.store(true);
    return 1;
}

int CBTDev::FirmwareUpdate()
{
    if (m_portState.load() == -1 || !m_online.load()) {
        return 0;
    }
    // The image of the adapter this link identified: none for a family
    // without firmware update.
    const char* imageName = FamilyImageName(m_identifiedFamily.load());
    std::vector<uint8_t> image;
    if (imageName == nullptr || !ReadImageFile(FirmwareImagePath(imageName), &image)) {
        return 0;
    }
    const ImageInfo info = ReadImageInfo(image.data(), image.size(), image.size());
    if (!info.valid) {
        __android_log_print(ANDROID_LOG_INFO, kTag, "Firmware update failed");
        return 0;
    }
    // The stream is the update's from here on: no batch is written after
    // this, and the device's messages are refused.
    const uint32_t outages = m_outages.load();
    {
        DMonitor hold(m_transmit->SendLock());
        m_online.store(false);
    }
    DisconnectAllProtocols();
    // A flag left from an earlier update would end the pause at once.
    m_reflashPending.store(false);
    m_pauseEvent.Reset();
    m_updatePause.store(true);
    int result = 0;
    if (m_pauseEvent.Wait(kPauseAckWaitMs) != 0) {
        // The receive thread still reads: the stream is not the update's.
        __android_log_print(ANDROID_LOG_INFO, kTag, "Firmware update failed");
    } else {
        int port = m_portState.load();
        result = UpdateDevice(&port, image, info.mode);
        __android_log_print(ANDROID_LOG_INFO, kTag,
                            result == 1 ? "Firmware update complete returned success" : "Firmware update failed");
    }
    m_updatePause.store(false);
    Sleep(kResumePauseMs);
    m_pauseEvent.Reset();
    if (result != 1) {
        // Nothing was uploaded whole: the adapter keeps the connection, its
        // connections are asked for again and the link takes traffic again
        // (unless the receive thread took it offline meanwhile: its
        // reconnection does that).
        ReconnectAllProtocols();
        if (m_outages.load() == outages && m_connection.load() != nullptr && !m_stop.load()) {
            m_online.store(true);
        }
    }
    // After an upload the adapter restarts: the receive thread meets
    // silence, reconnects, checks the new version and asks for every active
    // connection again.
    return result;
}

void CBTDev::SendToActiveRows(bool connect)
{
    // The rows are copied first: the table's lock is a leaf, and the sends
    // take the send lock.
    std::vector<velko_link::ConnectionEntry> active;
    gConnections.ForEach([&](const velko_link::ConnectionEntry& row, size_t) {
        if (row.active) active.push_back(row);
    });
    for (const velko_link::ConnectionEntry& row : active) {
        uint8_t message[velko_link::kConnectionMessageSize];
        if (connect) {
            velko_link::BuildConnectMessage(row.connId, message);
        } else {
            velko_link::BuildDisconnectMessage(row.adapterProtocol, message);
        }
        m_transmit->SendDataBlock(message, sizeof(message), kProtocolMessageSendMs, m_portState.load());
        Sleep(kProtocolMessagePauseMs);
    }
}

int CBTDev::DisconnectAllProtocols()
{
    SendToActiveRows(false);
    return 0;
}

int CBTDev::ReconnectAllProtocols()
{
    SendToActiveRows(true);
    return 0;
}

}  // namespace velko_bt
