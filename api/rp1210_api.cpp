/*
 * Carries each call from the exported interface to one client and back. A look-up by ID yields a
 * counted reference, which stays in the caller's hands while the client function runs and must go
 * back on every path. Using a client and ending one differ: after a successful disconnect or
 * reset, or a refused connect, the calling thread waits for the other holders and deletes the
 * client itself. Log entries are built from the ID, the result and the caller's own buffers, so
 * most are written after the reference is gone.
 */
#include "api/rp1210_api.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "api/api_log.h"
#include "api/client_log_settings.h"
#include "api/core_client_calls.h"
#include "rp1210/error_strings.h"
#include "rp1210/ioctl_records.h"
#include "rp1210/result_codes.h"
#include "api/vendor_ioctls.h"
#include "api/version_info.h"
#include "api/protocol_engines.h"
#include "api/static_objects.h"
#include "core/ini_names.h"
#include "portability/dmonitor.h"
#include "portability/platform_log.h"
#include "portability/sleep_calls.h"

namespace velko_rp1210 {

// Built at load in this order (the send lock first).
DCriticalSection s_SendLock;
DCriticalSection s_ConnectLock;

namespace {

// Splits a result into success and failure: 127 is still a client ID, 128 is already an error.
// Reads are the exception, since they return their codes negated.
constexpr short kFirstErrorCode = 128;
constexpr short kCommandReset = 0;
// The one command that can be answered here without looking up a client.
constexpr short kCommandLogText = 100;
// A disconnecting call polls the client's reference count this often.
constexpr unsigned kReferencePollMs = 20;
// An ioctl's log entry stops growing at about this many characters.
constexpr size_t kIoctlEntryMaxChars = 16384;

constexpr const char* kEndClientSession = "**************** END CLIENT %02d SESSION ****************\r\n";

// Takes an int because negating a short read result gives an int; the cast brings it back to the
// width of the codes.
const char* ErrorName(int code) { return ErrorNameOrNotFound(static_cast<short>(code)); }

// Waits until only the caller's own reference to the client is left, then
// gives it back, which deletes the client on the caller's thread: a device,
// engine or broadcast thread that still delivers to the client holds a
// reference for that delivery only, so the wait ends, and the client's and
// its device's teardown never runs on one of those threads.
void ReleaseLastReference(CClient* client)
{
    // A count of 3 means the caller and two others, so the loop sleeps until both are gone. A
    // reference that is never given back would keep it running for ever, which is why callers come
    // here only after a disconnect or reset returned 0 or a connect was refused.
    while (ClientReferenceCount(client) > 1) {
        Sleep(kReferencePollMs);
    }
    ReleaseClientReference(client);
}

// Sets up the client log from the family's diagnostic INI, as every connect
// does.
void SetUpClientLog()
{
    wchar_t diagIni[kIniNameSize];
    VelkoSetupIniName();
    {
        // The names are shared, so the test, the fallback and the copy happen under one hold of
        // the lock. The settings are then read from the local copy, with the lock released.
        DMonitor hold(IniNamesLock());
        if (g_szDiagIni[0] == L'\0') {
            // No diagnostic INI named: the vendor INI serves in its place.
            wcscpy(g_szDiagIni, s_szIni);
        }
        wcscpy(diagIni, g_szDiagIni);
    }
    __android_log_print(ANDROID_LOG_INFO, "debug_tag", "RP1210_ClientConnect = g_szDiagIni = %ls", diagIni);
    ClientLogSettings settings;
    // If the settings cannot be read, nothing is applied and the log goes on with those it had.
    if (ReadClientLogSettings(diagIni, &settings)) {
        ApiLogApplySettings(settings);
    }
}

// A null pointer must not reach a %s conversion, where its effect is undefined; the log shows an
// empty name instead.
const char* Printable(const char* text) { return text != nullptr ? text : ""; }

// The log entry of an SCONFIG_LIST input (ioctls 1, 2, 0x10000, 0x10001).
void AppendConfigList(std::string& entry, const void* input, bool withValues)
{
    const auto* list = static_cast<const SCONFIG_LIST*>(input);
    if (list == nullptr || list->ConfigPtr == nullptr) return;
    char line[160];
    // The limit is tested before a pair is added, so an entry can pass it by one pair. With
    // four-digit numbers a pair with its value takes 85 characters, so a longer list ends after
    // about 190 pairs.
    for (uint32_t i = 0; i < list->NumOfParams && entry.size() < kIoctlEntryMaxChars; ++i) {
        const SCONFIG& pair = list->ConfigPtr[i];
        if (withValues) {
            // The empty string under %28s makes 28 blanks of indent. Even two ten-digit numbers
            // give only 97 characters, which fit the line buffer.
            snprintf(line, sizeof line, "%28s\t\tParam=%04u\r\n%28s\t\t\tValue=%04u\r\n", "", pair.Parameter, "",
                     pair.Value);
        } else {
            snprintf(line, sizeof line, "%28s\t\tParam=%04u\r\n", "", pair.Parameter);
        }
        entry += line;
    }
}

void AppendBytes(std::string& entry, const char* label, const uint8_t* bytes, uint32_t count)
{
    // Indent, tabs and colon take 31 characters, which leaves room for a label of 16 before the
    // terminator; a longer one would be cut. The same buffer then serves for each byte, three
    // characters at a time.
    char text[48];
    snprintf(text, sizeof text, "%28s\t\t%s:", "", label);
    entry += text;
    for (uint32_t i = 0; i < count && entry.size() < kIoctlEntryMaxChars; ++i) {
        snprintf(text, sizeof text, " %02X", bytes[i]);
        entry += text;
    }
    entry += "\r\n";
}

void AppendByteArrays(std::string& entry, const void* input, const void* output, bool withOutput)
{
    const auto* in = static_cast<const SBYTE_ARRAY*>(input);
    // An array without bytes or without a pointer leaves no line in the entry, not even its label.
    if (in != nullptr && in->NumOfBytes != 0 && in->BytePtr != nullptr) {
        AppendBytes(entry, "pInput", in->BytePtr, in->NumOfBytes);
    }
    const auto* out = static_cast<const SBYTE_ARRAY*>(output);
    if (withOutput && out != nullptr && out->NumOfBytes != 0 && out->BytePtr != nullptr) {
        AppendBytes(entry, "pOutput", out->BytePtr, out->NumOfBytes);
    }
}

void AppendAutoId(std::string& entry, const void* input, const void* output)
{
    char text[64];
    if (input != nullptr) {
        snprintf(text, sizeof text, "%28s\t\tpInput: %02X\r\n", "", *static_cast<const uint8_t*>(input));
        entry += text;
    }
    const auto* out = static_cast<const SBYTE_ARRAY*>(output);
    if (out != nullptr) {
        // Only the low byte of the count is printed, while the loop below runs over the full
        // count: 0x102 shows as 02 but is followed by 258 bytes. With a null byte pointer the
        // count stands alone.
        snprintf(text, sizeof text, "%28s\t\tpOutput: %02X", "", out->NumOfBytes & 0xFFu);
        entry += text;
        for (uint32_t i = 0; out->BytePtr != nullptr && i < out->NumOfBytes && entry.size() < kIoctlEntryMaxChars;
             ++i) {
            snprintf(text, sizeof text, " %02X", out->BytePtr[i]);
            entry += text;
        }
        entry += "\r\n";
    }
}

}  // namespace

short RP1210_ClientConnect(void* hwnd, short device, char* protocol, long txSize, long rxSize, short packetize)
{
    ShutDownClientTableBeforeStaticObjects();
    InstallProtocolEngines();
    // Held until the return, so log set-up, connect and, for a refused client, the wait for its
    // other holders are one step as seen by other connects.
    DMonitor connecting(s_ConnectLock);

    // Comes before the first session line, so that this line is already written under the settings
    // just read.
    SetUpClientLog();
    ApiLogLine("**************** NEW CLIENT SESSION ****************");
    ApiLogFlush();

    CClient* client = NewClient();
    // When no client could be made, 133 takes the same error path as a refusal; the pointer is
    // therefore tested again before the release below.
    short result = client != nullptr
                       ? ConnectClient(client, hwnd, device, protocol, txSize, rxSize, packetize)
                       : static_cast<short>(133);
    if (result < kFirstErrorCode) {
        // This call's own reference is still held, so the client cannot be deleted while its
        // firmware field is copied, even if another thread already disconnects the new ID.
        if (ApiLogLevel() != 0) {
            char firmware[kClientFirmwareFieldSize];
            CopyClientFirmwareField(client, firmware);
            ApiLogLine("Coldfire firmware version %s \r\n", firmware);
        }
        ApiLogLine("Connect() ID = %02d Dev = %02d Proto = %s txSz = %05ld rxSz = %05ld Pkt = %d\r\n", result,
                   device, Printable(protocol), txSize, rxSize, packetize);
    } else {
        ApiLogLine("Connect() Dev = %02d Proto = %s txSz = %05ld rxSz = %05ld Pkt = %d Ret = %04d : %s\r\n", device,
                   Printable(protocol), txSize, rxSize, packetize, result, ErrorName(result));
        ApiLogLine("**************** END CLIENT SESSION ****************\r\n");
        ApiLogFlush();
        ApiLogEndIfNoClients();
    }
    if (client != nullptr) {
        if (result < kFirstErrorCode) {
            // The table and the device slot hold the client on.
            ReleaseClientReference(client);
        } else {
            // A refused client may have been seen by a device thread while
            // it was listed: its deletion, too, happens here.
            ReleaseLastReference(client);
        }
    }
    return result;
}

short RP1210_ClientDisconnect(short id)
{
    CClient* client = FindClient(id);
    if (client == nullptr) {
        return kErrInvalidClientId;
    }
    short result = DisconnectClient(client);
    // Only the call that got 0 may wait. If two calls on the same ID both waited with a reference
    // in hand, each would keep the other's count above 1 and neither would return.
    if (result == 0) {
        ReleaseLastReference(client);
    } else {
        // Another call disconnected the client first; that call waits for
        // the other holders, this one gives its reference back at once.
        ReleaseClientReference(client);
    }
    // The client may be deleted by now, so these lines use only the ID and the result.
    ApiLogLine("Disconnect() ID = %02d Ret = %04d\r\n", id, result);
    ApiLogLine(kEndClientSession, id);
    ApiLogFlush();
    ApiLogEndIfNoClients();
    return result;
}

short RP1210_SendMessage(short id, char* message, short size, short notify, short block)
{
    // Taken before the look-up and kept past the log entry, so sends are logged in the order they
    // were made. A blocking send holds up the sends of all other clients meanwhile.
    DMonitor sending(s_SendLock);
    short result = kErrInvalidClientId;
    if (CClient* client = FindClient(id)) {
        result = SendClientMessage(client, message, size, notify, block);
        ReleaseClientReference(client);
    }
    if (result >= kFirstErrorCode) {
        ApiLogLine("Tx() ID = %02d Ret = %04d : %s\r\n", id, result, ErrorName(result));
    } else if (ApiLogLevel() >= 3) {
        ApiLogFrame(reinterpret_cast<const unsigned char*>(message), size,
                    "Tx() ID = %02d Ret = %04d Sz = %05d Not = %d Blk = %d Data: ", id, result, size, notify, block);
        ApiLogFlush();
    }
    return result;
}

short RP1210_ReadMessage(short id, char* buffer, short size, short block)
{
    // Negated from the start, because a result of 0 or more is a byte count: 128 would mean a
    // message of 128 bytes, -128 the error code 128.
    short result = -kErrInvalidClientId;
    if (CClient* client = FindClient(id)) {
        result = ReadClientMessage(client, buffer, size, block);
        ReleaseClientReference(client);
    }
    if (result < 0) {
        ApiLogLine("Rx() ID = %02d Ret = %04d : %s\r\n", id, result, ErrorName(-result));
    } else if (ApiLogLevel() == 4 && (ApiLogReceiveFilter() == 0 || result != 0)) {
        // The dump covers the bytes actually read, not the size of the buffer. An empty read gets
        // here only while the receive filter setting is 0.
        ApiLogFrame(reinterpret_cast<const unsigned char*>(buffer), result,
                    "Rx() ID = %02d Ret = %04d Sz = %05d Blk = %d Data: ", id, result, size, block);
        ApiLogFlush();
    }
    return result;
}

short RP1210_SendCommand(short command, short id, char* data, short size)
{
    // With logging off, or with null or empty text, this command goes to the client like the
    // others, so the same call then needs a valid ID.
    if (command == kCommandLogText && size > 0 && data != nullptr && ApiLogLevel() != 0) {
        // The text ends at its NUL, and never beyond the size given.
        ApiLogText(data, strnlen(data, static_cast<size_t>(size)));
        return 0;
    }
    short result = kErrInvalidClientId;
    if (CClient* client = FindClient(id)) {
        result = SendClientCommand(client, command, data, size);
        if (command == kCommandReset && result == 0) {
            // A reset disconnects the client: wait for every other holder as
            // a disconnect does.
            ReleaseLastReference(client);
        } else {
            ReleaseClientReference(client);
        }
    }
    if (result >= kFirstErrorCode) {
        ApiLogLine("Cmd() ID = %02d Cmd = %03d Sz = %05d Ret = %04d : %s\r\n", id, command, size, result,
                   ErrorName(result));
        ApiLogFlush();
    } else if (ApiLogLevel() >= 2) {
        ApiLogFrame(reinterpret_cast<const unsigned char*>(data), size,
                    "Cmd() ID = %02d Cmd = %03d Ret = %04d Sz = %05d Data: ", id, command, result, size);
        ApiLogFlush();
        if (command == kCommandReset) {
            ApiLogLine(kEndClientSession, id);
            ApiLogFlush();
            ApiLogEndIfNoClients();
        }
    }
    return result;
}

short RP1210_GetHardwareStatus(short id, char* buffer, short size, short block)
{
    short result = kErrInvalidClientId;
    if (CClient* client = FindClient(id)) {
        result = ClientHardwareStatus(client, buffer, size, block);
        ReleaseClientReference(client);
    }
    if (result < kFirstErrorCode) {
        ApiLogFrame(reinterpret_cast<const unsigned char*>(buffer), size,
                    "HwStats() ID = %02d Ret = %04d Sz = %05d Blk = %d Data: ", id, result, size, block);
    } else {
        ApiLogLine("HwStats() ID = %02d Ret = %04d : %s\r\n", id, result, ErrorName(result));
    }
    ApiLogFlush();
    return result;
}

short RP1210_Ioctl(short id, unsigned long ioctlId, void* input, void* output)
{
    short result;
    // Tested before the look-up, so the ID is not checked for these ioctls and they also work
    // before a connect.
    if (IsVendorIoctl(ioctlId)) {
        result = VendorIoctl(ioctlId, input, output);
    } else if (CClient* client = FindClient(id)) {
        result = ClientIoctl(client, ioctlId, input, output);
        ReleaseClientReference(client);
    } else {
        result = kErrInvalidClientId;
    }

    // Stops here before any formatting is done. What follows reads only the caller's records,
    // since the client's reference has been given back.
    if (ApiLogLevel() == 0) return result;
    std::string entry;
    char line[200];
    snprintf(line, sizeof line, "Ioctl() ID = %02d IoctlID = %04lu pInput = %p pOutput = %p\r\n", id, ioctlId, input,
             output);
    entry += line;
    snprintf(line, sizeof line, "%28s\tRet = %04d : %s\r\n", "", result,
             result == 0 ? "successful" : ErrorName(result));
    entry += line;
    switch (ioctlId) {
    case 1:
    case 2:
    case 0x10000:
    case 0x10001:
        // The parameter numbers are logged for a failed call too, their values only after a
        // success.
        AppendConfigList(entry, input, result == 0);
        break;
    case 4:
    case 5:
        if (result == 0) AppendByteArrays(entry, input, output, true);
        break;
    case 6:
        // The output pointer is withheld, so whatever the caller passed there is never read as a
        // byte array.
        if (result == 0) AppendByteArrays(entry, input, nullptr, false);
        break;
    case 0x10002:
        if (result == 0) AppendAutoId(entry, input, output);
        break;
    default:
        break;
    }
    ApiLogText(entry.c_str(), entry.size());
    return result;
}

void RP1210_Shutdown() { ShutDownClientTable(); }

short RP1210_GetErrorMsg(short code, char* text) { return CopyErrorMessage(code, text); }

// Neither the code nor the client ID given has any influence on the answer.
short RP1210_GetLastErrorMsg(short, int* subError, char* text, short) { return CopyLastErrorMessage(subError, text); }

void RP1210_ReadVersion(char* libraryMajor, char* libraryMinor, char* apiMajor, char* apiMinor)
{
    WriteVersionCharacters(libraryMajor, libraryMinor, apiMajor, apiMinor);
}

short RP1210_ReadDetailedVersion(short id, char* apiVersion, char* libraryVersion, char* firmwareVersion)
{
    CClient* client = FindClient(id);
    if (client == nullptr) return kErrInvalidClientId;
    // A client whose disconnect has begun is answered like an unknown ID. The reference must go
    // back all the same, because the disconnecting call waits for it.
    if (ClientDisconnectBegun(client)) {
        ReleaseClientReference(client);
        return kErrInvalidClientId;
    }
    char firmware[kClientFirmwareFieldSize];
    // The field is copied to the stack so that the reference can go back before the caller's
    // buffers are written; the client may vanish after that.
    CopyClientFirmwareField(client, firmware);
    ReleaseClientReference(client);
    return CopyDetailedVersion(firmware, apiVersion, libraryVersion, firmwareVersion);
}

short RP1210_ReadSerialNumber(short id, char* serial)
{
    CClient* client = FindClient(id);
    if (client == nullptr) return kErrInvalidClientId;
    if (ClientDisconnectBegun(client)) {
        ReleaseClientReference(client);
        return kErrInvalidClientId;
    }
    char field[kClientSerialFieldSize];
    // Copied while the reference is held, as for the firmware text, and handed out from the local
    // copy.
    CopyClientSerialField(client, field);
    ReleaseClientReference(client);
    return CopySerialNumber(field, serial);
}

}  // namespace velko_rp1210
