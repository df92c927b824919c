// The client ioctls: configuration get and set, five-baud and fast
// initialisation, K-line only, bus statistics read and clear, automatic
// identification and the firmware update. Each but the last talks to the
// adapter and waits for its reply; one client ioctl runs in the process at
// a time.
#include <cstring>
#include <mutex>
#include <vector>

#include "api/client.h"
#include "api/reply_exchange.h"
#include "core/connections.h"
#include "core/device.h"
#include "portability/dsemaphore.h"
#include "rp1210/ioctl_records.h"
#include "rp1210/protocol_table.h"
#include "rp1210/result_codes.h"

namespace velko_rp1210 {

// One client ioctl at a time in the process.
DSemaphore s_IoctlSemaphore(1, 1);

namespace {

// How long an ioctl waits for its turn before it gives up with kErrMessageNotSent.
constexpr int32_t kIoctlSemaphoreMs = 10000;
// The bound on a whole request, head included. It also keeps the size well within the short in
// which lengths are passed.
constexpr size_t kMaxRequest = 4096;
constexpr size_t kReplyBuffer = 4096;

// Each byte is widened before its shift, so a high byte of 0x80 or more does not run into a sign
// bit. The caller makes sure that four bytes are there.
uint32_t Be32(const unsigned char* bytes)
{
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

void PutBe32(std::vector<uint8_t>& out, uint32_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 24));
    out.push_back(static_cast<uint8_t>(value >> 16));
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// IDs 0x10012 to 0x10017 are missing here although SettableValue takes them: they can be set but
// not read.
bool GettableParameter(uint32_t id)
{
    return id == 7 || id == 10 || id == 12 || (id >= 14 && id <= 22) || id == 25 || id == 32 || id == 33 ||
           (id >= 0x10000 && id <= 0x10003) || id == 0x10010 || id == 0x10011 || (id >= 0x10018 && id <= 0x1007D);
}

// Each ID has its own range, and an unknown ID is refused by the last line. A new parameter must
// be added here to be settable, and in GettableParameter to be readable.
bool SettableValue(uint32_t id, uint32_t value)
{
    if (id == 7) return value >= 1 && value <= 0xFFFF;
    if (id == 10 || id == 12 || (id >= 14 && id <= 21) || id == 25) return value <= 0xFFFF;
    if (id == 22) return value <= 2;
    if (id == 32) return value <= 1;
    if (id == 33) return value <= 3;
    if (id == 0x10000) return value != 0;
    if (id == 0x10001) return value <= 0x99999999u;
    if (id == 0x10002) return value >= 0x20131201u && value <= 0x99991231u;
    if (id == 0x10003 || id == 0x10010 || id == 0x10011) return true;
    if (id == 0x10012) return value <= 2;
    if (id == 0x10013) return value == 1;
    if (id == 0x10014 || id == 0x10015) return value == 0;
    if (id == 0x10016) return value <= 8;
    if (id == 0x10017) return value <= 32;
    if (id == 0x10018) return value <= 1024;
    if (id >= 0x10019 && id <= 0x1007D) return value <= 256;
    return false;
}

// The channel bits of a cleared statistic.
uint32_t ClearChannelBits(int32_t protocol) { return BusStatisticsChannelBits(protocol); }

// One client table slot's worth of statistics entries: the caller's pairs
// copied, tagged and answered here, written back value by value.
struct StatisticEntry {
    // Holds the channel bits as well once tagged, in the form the adapter repeats in its reply.
    uint32_t id;
    uint32_t value;
    // Decides what is copied back: the caller's value is left alone where no answer came.
    bool answered;
};

}  // namespace

// The handlers return their errors to this one place, so the semaphore is released on every path
// after a successful wait. An early return from the switch would keep it taken and make later
// ioctls time out.
short CRp1210Client::Ioctl(unsigned long id, void* input, void* output)
{
    if (s_IoctlSemaphore.Wait(kIoctlSemaphoreMs) != 0) return kErrMessageNotSent;
    short result;
    switch (id) {
    case 1: result = GetConfig(input); break;
    case 2: result = SetConfig(input); break;
    case 4: result = FiveBaudInit(input, output); break;
    case 5: result = FastInit(input, output); break;
    case 6: result = ISO9141KLineOnly(input); break;
    case 0x10000: result = GetBusStats(input); break;
    case 0x10001: result = ClearBusStats(input); break;
    case 0x10002: result = AutoID(input, output); break;
    case kIoctlFirmwareUpdate: result = FirmwareUpdate(); break;
    default: result = kErrInvalidIoctlId; break;
    }
    s_IoctlSemaphore.Release(1);
    return result;
}

// Asks for all parameters in one request and sorts the answer back into the caller's list by ID,
// so the adapter may answer in any order.
short CRp1210Client::GetConfig(void* input)
{
    auto* list = static_cast<SCONFIG_LIST*>(input);
    if (list == nullptr || list->ConfigPtr == nullptr) return kErrNullParameter;
    for (uint32_t i = 0; i < list->NumOfParams; ++i) {
        // One unreadable ID refuses the whole list before anything is sent.
        if (!GettableParameter(list->ConfigPtr[i].Parameter)) return kErrCommandNotSupported;
    }
    if (list->NumOfParams == 0) return 0;
    // Two code bytes and a four-byte count leave (4096 - 6) / 4 = 1022 IDs. Those beyond are not
    // asked for, so they remain unanswered and the call reports an error.
    const uint32_t fits = static_cast<uint32_t>((kMaxRequest - 6) / 4);
    const uint32_t count = list->NumOfParams < fits ? list->NumOfParams : fits;
    std::vector<uint8_t> request = {0x04, 0x01};
    PutBe32(request, count);
    for (uint32_t i = 0; i < count; ++i) PutBe32(request, list->ConfigPtr[i].Parameter);

    ReplyExchange exchange(*this);
    short result = SendCommand(14, reinterpret_cast<char*>(request.data()), static_cast<short>(request.size()), 1);
    if (result != 0) return result;
    std::vector<unsigned char> reply(kReplyBuffer);
    short length = static_cast<short>(reply.size());
    result = GetIoctlResponse(reply.data(), &length, 1, 3000);
    if (result != 0) return result;
    // The reply is two bytes, a four-byte count and eight bytes per pair. A length of 22 gives (22
    // - 6) / 8 = 2 pairs, and the count must say 2 as well.
    if (length < 6 || Be32(&reply[2]) != static_cast<uint32_t>((length - 6) / 8)) return kErrCommandNotSupported;
    std::vector<bool> answered(list->NumOfParams, false);
    // Each pair fills the first entry with its ID. As the pairs are taken from last to first, the
    // earlier of two pairs for the same ID is the one that stays.
    for (int pair = (length - 6) / 8 - 1; pair >= 0; --pair) {
        const uint32_t parameter = Be32(&reply[6 + 8 * pair]);
        for (uint32_t i = 0; i < list->NumOfParams; ++i) {
            if (list->ConfigPtr[i].Parameter == parameter) {
                list->ConfigPtr[i].Value = Be32(&reply[10 + 8 * pair]);
                answered[i] = true;
                break;
            }
        }
    }
    // The values that did come are already in the caller's list when this error is returned.
    for (bool got : answered) {
        if (!got) return kErrCommandNotSupported;
    }
    return 0;
}

// Sends one request per pair, in list order, and stops at the first failure; the pairs before it
// stay set in the adapter.
short CRp1210Client::SetConfig(void* input)
{
    auto* list = static_cast<SCONFIG_LIST*>(input);
    if (list == nullptr || list->ConfigPtr == nullptr) return kErrNullParameter;
    for (uint32_t i = 0; i < list->NumOfParams; ++i) {
        // Checked and sent from the same copy, so the value that goes out is the one that passed.
        const SCONFIG pair = list->ConfigPtr[i];
        if (!SettableValue(pair.Parameter, pair.Value)) return kErrCommandNotSupported;
        // The last four bytes are the count, always 1 here.
        std::vector<uint8_t> request = {0x04, 0x02, 0x00, 0x00, 0x00, 0x01};
        PutBe32(request, pair.Parameter);
        PutBe32(request, pair.Value);
        ReplyExchange exchange(*this);
        short result = SendCommand(14, reinterpret_cast<char*>(request.data()), static_cast<short>(request.size()), 1);
        if (result != 0) return result;
        unsigned char reply[32];
        short length = sizeof reply;
        result = GetIoctlResponse(reply, &length, 2, 3000);
        if (result != 0) return result;
        // In this reply a non-zero third byte means success, unlike the filter commands, where 0
        // does.
        if (length != 3 || reply[2] == 0) return kErrCommandNotSupported;
    }
    return 0;
}

// The caller gives the room of its output in out->NumOfBytes and finds the number of bytes
// received there afterwards.
short CRp1210Client::FiveBaudInit(void* input, void* output)
{
    if (!Kwp2000Mode()) return kErrCommandNotSupported;
    auto* in = static_cast<SBYTE_ARRAY*>(input);
    auto* out = static_cast<SBYTE_ARRAY*>(output);
    if (in == nullptr || in->BytePtr == nullptr || out == nullptr || out->BytePtr == nullptr) return kErrNullParameter;
    // Keeps the request, with its six head bytes, within kMaxRequest.
    if (in->NumOfBytes > kMaxRequest - 6) return kErrCommandNotSupported;
    std::vector<uint8_t> request = {0x04, 0x04};
    PutBe32(request, in->NumOfBytes);
    request.insert(request.end(), in->BytePtr, in->BytePtr + in->NumOfBytes);

    ReplyExchange exchange(*this);
    short result = SendCommand(14, reinterpret_cast<char*>(request.data()), static_cast<short>(request.size()), 1);
    if (result != 0) return result;
    // The request has at least six bytes, so this always leaves room for the six-byte reply head
    // and a full output. The cap keeps the size within a short.
    const size_t room = request.size() + out->NumOfBytes;
    std::vector<unsigned char> reply(room < 0x7FFF ? room : 0x7FFF);
    short length = static_cast<short>(reply.size());
    result = GetIoctlResponse(reply.data(), &length, 4, 10000);
    if (result != 0) return result;
    // Without six bytes there is no complete count to read.
    if (length < 6) return kErrReadFailed;
    const uint32_t count = Be32(&reply[2]);
    // An answer that does not fit, or does not match its count, leaves the
    // output empty.
    if (count > out->NumOfBytes || static_cast<uint32_t>(length) != count + 6) {
        out->NumOfBytes = 0;
        return kErrCommandNotSupported;
    }
    out->NumOfBytes = count;
    // With a count of 0 the reply buffer may end at six bytes, so reply[6] must not be touched.
    if (count != 0) memcpy(out->BytePtr, &reply[6], count);
    return 0;
}

// The first input byte stays here and the rest goes to the adapter; the byte comes back as the
// header of the message built below. The output is optional, but if given it must have a buffer.
short CRp1210Client::FastInit(void* input, void* output)
{
    if (!Kwp2000Mode()) return kErrCommandNotSupported;
    auto* in = static_cast<SBYTE_ARRAY*>(input);
    auto* out = static_cast<SBYTE_ARRAY*>(output);
    if (in == nullptr || in->BytePtr == nullptr) return kErrNullParameter;
    if (out != nullptr && out->BytePtr == nullptr) return kErrNullParameter;
    const uint32_t count = in->NumOfBytes;
    if (count == 0) return kErrInvalidCommand;
    const uint8_t head = in->BytePtr[0];
    // The first byte may be at most 4 and must be less than the count: 2 with three bytes passes,
    // 3 does not. The request is one byte longer than the count, hence the limit of kMaxRequest -
    // 1.
    if (head > 4 || head >= count || count == 1 || count > kMaxRequest - 1) return kErrInvalidCommand;
    std::vector<uint8_t> request = {0x04, 0x05};
    request.insert(request.end(), in->BytePtr + 1, in->BytePtr + count);

    ReplyExchange exchange(*this);
    short result = SendCommand(14, reinterpret_cast<char*>(request.data()), static_cast<short>(request.size()), 1);
    // A caller without an output gets the result of the send, and no reply is waited for.
    if (result != 0 || out == nullptr) return result;
    const size_t room = request.size() + out->NumOfBytes;
    std::vector<unsigned char> reply(room < 0x7FFF ? room : 0x7FFF);
    short length = static_cast<short>(reply.size());
    result = GetIoctlResponse(reply.data(), &length, 5, 3000);
    if (result != 0) {
        out->NumOfBytes = 0;
        return result;
    }
    // The response follows the code and sub-command.
    const unsigned char* response = reply.data() + 2;
    int responseLength = length - 2;
    // Outside raw mode the last byte is a checksum, which is verified and cut off; in raw mode it
    // is passed on with the data.
    if (!Kwp2000Raw()) {
        if (responseLength < 1) {
            out->NumOfBytes = 0;
            return kErrReadFailed;
        }
        uint8_t sum = 0;
        // The sum wraps at eight bits: 0x83 and 0xC1 add up to 0x144, so the last byte must be
        // 0x44.
        for (int i = 0; i < responseLength - 1; ++i) sum = static_cast<uint8_t>(sum + response[i]);
        if (sum != response[responseLength - 1]) {
            out->NumOfBytes = 0;
            return kErrReadFailed;
        }
        --responseLength;
    }
    // As a received message: timestamp, the echo byte in echo mode, the
    // header byte, the response; never beyond the output's room.
    std::vector<uint8_t> message(4, 0);
    // In echo mode a three-byte response makes a message of 4 + 1 + 1 + 3 = 9 bytes, otherwise one
    // of 8.
    if (m_pRxQ != nullptr && m_pRxQ->EchoMode()) message.push_back(0);
    message.push_back(head);
    message.insert(message.end(), response, response + responseLength);
    // A message that is too long is cut to the output's room and still counts as success, whereas
    // FiveBaudInit refuses one.
    const size_t n = message.size() < out->NumOfBytes ? message.size() : out->NumOfBytes;
    memcpy(out->BytePtr, message.data(), n);
    out->NumOfBytes = static_cast<uint32_t>(n);
    return 0;
}

// Decided from the first byte alone, without asking the adapter: 0 is accepted, 1 and 2 are known
// requests that cannot be carried out, and other values are not supported.
short CRp1210Client::ISO9141KLineOnly(void* input)
{
    if (!Kwp2000Mode()) return kErrCommandNotSupported;
    const auto* in = static_cast<const SBYTE_ARRAY*>(input);
    if (in == nullptr || in->BytePtr == nullptr || in->NumOfBytes == 0) return kErrNullParameter;
    switch (in->BytePtr[0]) {
    case 0: return 0;
    case 1: case 2: return kErrHardwareNotSupported;
    default: return kErrCommandNotSupported;
    }
}

// Gathers the statistics from two sources, the device's bus-load record for IDs 80 to 83 and the
// adapter for the others, and succeeds only if every entry was answered. For ISO 15765 all IDs go
// to the adapter.
short CRp1210Client::GetBusStats(void* input)
{
    auto* list = static_cast<SCONFIG_LIST*>(input);
    if (list == nullptr || list->ConfigPtr == nullptr) return kErrInvalidCommand;
    const int32_t protocol = Protocol();
    const uint32_t bits = BusStatisticsChannelBits(protocol);
    const bool iso15765 = IsIso15765Protocol(protocol);
    CDevice* device = Device();
    const BusLoadBlock* load = device != nullptr && !iso15765 ? device->ReadBusLoad(static_cast<RP1210_PROTOCOL>(protocol)) : nullptr;

    // The caller's list keeps its IDs: the tagging is done in a copy.
    std::vector<StatisticEntry> entries(list->NumOfParams);
    std::vector<uint8_t> ids;
    uint32_t requested = 0;
    // Here the head takes nine bytes, five of code and four of count, so (4096 - 9) / 4 = 1021 IDs
    // fit.
    const uint32_t fits = static_cast<uint32_t>((kMaxRequest - 9) / 4);
    for (uint32_t i = 0; i < list->NumOfParams; ++i) {
        StatisticEntry& entry = entries[i];
        entry = {list->ConfigPtr[i].Parameter, list->ConfigPtr[i].Value, false};
        if (!iso15765 && entry.id >= 80 && entry.id <= 83) {
            // Answered from the device's bus-load record; a protocol without
            // one leaves them unanswered.
            if (load != nullptr) {
                // The mask keeps the index within 0 to 127.
                const int32_t value = entry.id == 80   ? load->total
                                      : entry.id == 81 ? load->others
                                      : entry.id == 82 ? load->clients
                                                       : load->perClient[ClientId() & 0x7F];
                entry.value = static_cast<uint32_t>(value);
                entry.answered = true;
            }
            // Not tagged and not requested: this ID is answered here or not at all.
            continue;
        }
        // The channel bits go into the copy, and the pairs in the reply are matched against this
        // tagged form.
        entry.id |= bits;
        if (requested < fits) {
            PutBe32(ids, entry.id);
            ++requested;
        }
    }
    short result = 0;
    // A list with nothing but IDs 80 to 83 is answered without any exchange.
    if (requested != 0) {
        std::vector<uint8_t> request = {0x06, 0x00, 0x01, 0x00, 0x00};
        PutBe32(request, requested);
        request.insert(request.end(), ids.begin(), ids.end());
        ReplyExchange exchange(*this);
        result = SendDeviceCommand(reinterpret_cast<char*>(request.data()), static_cast<short>(request.size()));
        // Returning here leaves the caller's list untouched, including the bus-load values already
        // found.
        if (result != 0) return result;
        std::vector<unsigned char> reply(kReplyBuffer);
        short length = static_cast<short>(reply.size());
        result = GetIoctlResponse(reply.data(), &length, 0x10000, 3000);
        if (result != 0) return result;
        // Nine head bytes and eight per pair: 25 bytes hold (25 - 9) / 8 = 2 pairs. If the count
        // disagrees, the entries stay unanswered and the call ends in an error.
        if (length >= 9 && Be32(&reply[5]) == static_cast<uint32_t>((length - 9) / 8)) {
            for (int pair = (length - 9) / 8 - 1; pair >= 0; --pair) {
                const uint32_t id = Be32(&reply[9 + 8 * pair]);
                for (StatisticEntry& entry : entries) {
                    // The second condition keeps a pair from the adapter from overwriting a value
                    // taken from the bus-load record.
                    if (entry.id == id && !(entry.id >= 80 && entry.id <= 83 && !iso15765)) {
                        entry.value = Be32(&reply[13 + 8 * pair]);
                        entry.answered = true;
                        break;
                    }
                }
            }
        }
    }
    bool all = true;
    for (uint32_t i = 0; i < list->NumOfParams; ++i) {
        // What was answered is written back even when other entries were not and the call returns
        // an error.
        if (entries[i].answered) list->ConfigPtr[i].Value = entries[i].value;
        else all = false;
    }
    return all ? 0 : kErrInvalidCommand;
}

// Sends the clear command and does not wait for a reply, so the result says only whether the
// sending succeeded.
short CRp1210Client::ClearBusStats(void* input)
{
    const auto* list = static_cast<const SCONFIG_LIST*>(input);
    if (list == nullptr || list->ConfigPtr == nullptr || list->NumOfParams == 0) return kErrInvalidCommand;
    for (uint32_t i = 0; i < list->NumOfParams; ++i) {
        const uint32_t id = list->ConfigPtr[i].Parameter;
        // These IDs cannot be cleared. A single one of them refuses the whole list before anything
        // is sent, and unlike in GetBusStats this holds for ISO 15765 too.
        if (id == 5 || id == 6 || (id >= 80 && id <= 83)) return kErrInvalidCommand;
    }
    const uint32_t bits = ClearChannelBits(Protocol());
    const uint32_t fits = static_cast<uint32_t>((kMaxRequest - 9) / 4);
    const uint32_t count = list->NumOfParams < fits ? list->NumOfParams : fits;
    // The four bytes after 0x06 are the ioctl ID, 0x10001, high byte first; GetBusStats sends
    // 0x10000 and AutoID 0x10002 in the same place.
    std::vector<uint8_t> request = {0x06, 0x00, 0x01, 0x00, 0x01};
    PutBe32(request, count);
    for (uint32_t i = 0; i < count; ++i) PutBe32(request, list->ConfigPtr[i].Parameter | bits);
    return SendDeviceCommand(reinterpret_cast<char*>(request.data()), static_cast<short>(request.size()));
}

// The byte at input picks one of the kinds 0 to 3. The reply names its kind in byte 5; byte 6 is
// the value itself or, for kind 3, the length of the identification that follows.
short CRp1210Client::AutoID(void* input, void* output)
{
    const auto* kind = static_cast<const uint8_t*>(input);
    auto* out = static_cast<SBYTE_ARRAY*>(output);
    if (kind == nullptr || out == nullptr || out->BytePtr == nullptr) return kErrNullParameter;
    if (out->NumOfBytes == 0) return kErrInvalidCommand;
    if (*kind > 3) return kErrCommandNotSupported;
    char request[6] = {0x06, 0x00, 0x01, 0x00, 0x02, static_cast<char>(*kind)};

    ReplyExchange exchange(*this);
    short result = SendCommand(14, request, sizeof request, 1);
    if (result != 0) return result;
    std::vector<unsigned char> reply(kReplyBuffer);
    short length = static_cast<short>(reply.size());
    result = GetIoctlResponse(reply.data(), &length, 0x10002, 5000);
    if (result != 0) return result;
    const uint8_t answered = reply[5];
    const uint8_t value = reply[6];
    switch (answered) {
    case 1:
        // A value outside the expected ones leaves the switch for the shared exit below, which
        // empties the output.
        if (value != 0 && value != 3 && value != 4 && value != 5) break;
        out->BytePtr[0] = value;
        out->NumOfBytes = 1;
        return 0;
    case 3: {
        // The identification must lie within the reply.
        if (7 + static_cast<int>(value) > length) break;
        // Cut to the caller's room: with a value of 17 the reply must have at least 24 bytes, and
        // an output of 10 gets the first 10.
        const uint32_t n = value < out->NumOfBytes ? value : out->NumOfBytes;
        memcpy(out->BytePtr, &reply[7], n);
        out->NumOfBytes = n;
        return 0;
    }
    case 0: case 2:
        if (value != 0 && value != 0xFF) break;
        out->BytePtr[0] = value;
        out->NumOfBytes = 1;
        return 0;
    default:
        return kErrReadFailed;
    }
    out->NumOfBytes = 0;
    return kErrReadFailed;
}

// Runs with the ioctl semaphore held, so other ioctls in the process wait for it and fail if the
// update outlasts their wait.
short CRp1210Client::FirmwareUpdate()
{
    CDevice* device = Device();
    if (device == nullptr) return kErrFirmwareUpdate;
    {
        // The count is checked and the flag set as one step, so that code taking the same gate
        // cannot get in between. The gate is released before the update, during which the flag
        // alone marks it.
        std::lock_guard<std::mutex> gate(s_FirmwareGate);
        // One connection is allowed; a second one rules the update out.
        if (g_Connections.Count() > 1) return kErrMultipleClientsConnected;
        m_bIsFirmwareUpdating.store(1);
    }
    const int result = device->FirmwareUpdate(Protocol());
    // Cleared before the result is looked at, so a failed update does not leave the client marked
    // as updating.
    m_bIsFirmwareUpdating.store(0);
    // The link reports a done update with 1; 0 (the WiFi link, which has no
    // update) or an error code is a failed or impossible update.
    return result == 1 ? 0 : kErrFirmwareUpdate;
}

}  // namespace velko_rp1210
