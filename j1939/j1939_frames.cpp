/*
 * Turns CAN frame bytes into J1939 messages and builds the engine's own frames, with no state kept
 * between calls. ReadRxCanFrame has to accept a received frame first, because the RxCanFrame
 * accessors and ConvertCanToJ1939 index the identifier bytes without checking the length again.
 */
#include "j1939/j1939_frames.h"

#include <cstring>

#include "core/device_records.h"

namespace velko_rp1210 {

namespace j1939 {

bool ReadRxCanFrame(const uint8_t* frame, RxCanFrame* out)
{
    const size_t size = kFramePrefixSize + FrameLength(reinterpret_cast<const FrameHdr*>(frame));
    if (size < kRxData) {
        return false;
    }
    // The result only points into the caller's frame, so that buffer must outlive it.
    out->bytes = frame;
    out->size = size;
    return true;
}

void WriteEngineFrame(uint8_t* out, uint8_t canProtocol, uint8_t deviceId, uint8_t clientId, uint8_t handle,
                      uint8_t priority, uint8_t pf, uint8_t ps, uint8_t source, const uint8_t data[8])
{
    out[0] = kFrameData;
    out[1] = canProtocol;
    out[2] = 0x00;
    out[3] = 0x0F;
    out[4] = deviceId;
    out[5] = clientId;
    out[6] = handle;
    // Priority 6, for example, gives 0x80 | 0x18 = 0x98; bits above the lowest three are dropped.
    out[7] = static_cast<uint8_t>(0x80 | ((priority & 0x07) << 2));
    out[8] = pf;
    out[9] = ps;
    out[10] = source;
    memcpy(out + kEngineFrameData, data, 8);
}

size_t ConvertCanToJ1939(const RxCanFrame& frame, uint8_t j1939Protocol, uint8_t* out, size_t room)
{
    const uint8_t* f = frame.bytes;
    const size_t dataLength = frame.DataLength();
    const bool confirmation = frame.IsConfirmation();
    // Requiring 3 data bytes leaves at least one after the two address bytes are taken off, and
    // keeps dataLength - 2 from wrapping.
    if (confirmation && (dataLength < 3 || f[kRxPf] != 0 || f[kRxPs] != 0 || f[kRxSource] != 0)) {
        return 0;
    }
    // A confirmation carries its source and destination as its first two
    // data bytes; the rest is its data.
    const size_t messageData = confirmation ? dataLength - 2 : dataLength;
    const size_t size = kMsgData + messageData;
    if (size > room) {
        return 0;
    }
    memcpy(out + 4, f + 4, 7);  // IDs and timestamp
    out[0] = kFrameData;
    out[1] = j1939Protocol;
    SetFrameLength(reinterpret_cast<FrameHdr*>(out), size - kFramePrefixSize);
    if (confirmation) {
        out[kMsgPgn] = 0;
        out[kMsgPgn + 1] = 0;
        out[kMsgPgn + 2] = 0;
        out[kMsgHow] = kHowConfirmation;
        out[kMsgSource] = f[kRxData];
        out[kMsgDestination] = f[kRxData + 1];
        memcpy(out + kMsgData, f + kRxData + 2, messageData);
        return size;
    }
    const uint8_t pf = frame.Pf();
    // From PDU format 240 up, the PDU specific byte belongs to the PGN and the message is global;
    // below that it is the destination. So FE CA gives PGN 0x00FECA to 255, while EA 21 gives PGN
    // 0x00EA00 to 0x21.
    const bool pdu2 = pf > 239;
    out[kMsgPgn] = pdu2 ? frame.Ps() : 0;
    out[kMsgPgn + 1] = pf;
    out[kMsgPgn + 2] = frame.DataPage();
    out[kMsgHow] = frame.Priority();
    out[kMsgSource] = frame.Source();
    out[kMsgDestination] = pdu2 ? kGlobalAddress : frame.Ps();
    memcpy(out + kMsgData, frame.Data(), dataLength);
    return size;
}

int CompareNames(const uint8_t* received, const uint8_t* ours)
{
    // NAMEs are stored least significant byte first, so a plain memcmp would order them wrongly.
    for (int i = 7; i >= 0; --i) {
        if (received[i] != ours[i]) {
            return received[i] > ours[i] ? 1 : -1;
        }
    }
    return 0;
}

uint32_t ReadPgn(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2] & 0x03) << 16);
}

void WritePgn(uint8_t* out, uint32_t pgn)
{
    out[0] = static_cast<uint8_t>(pgn);
    out[1] = static_cast<uint8_t>(pgn >> 8);
    out[2] = static_cast<uint8_t>((pgn >> 16) & 0x03);
}

}  // namespace j1939

}  // namespace velko_rp1210
