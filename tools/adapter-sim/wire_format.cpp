/*
 * Builds the byte strings the simulated adapter sends: single messages, and the packets and
 * command answers around them. Message writes the four header bytes for most layouts;
 * AppendCanFrameMessage writes its own straight into the caller's buffer, which spares a vector
 * for each frame. On that path StartPacket comes first, then the appended messages, then
 * FinishPacket. Packet and answer lengths are big-endian, while lengths and multi-byte fields
 * inside messages are little-endian.
 */
#include "wire_format.h"

#include <algorithm>

namespace velko_sim {
namespace wire {

void AppendLe16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void AppendBe16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
}

void AppendLe32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void AppendBe32(Bytes& out, uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes Message(uint8_t type, uint8_t adapterProtocol, const Bytes& data, bool flag) {
    Bytes out;
    out.reserve(4 + data.size());
    out.push_back(type);
    out.push_back(adapterProtocol);
    // The length has 15 bits, so data must stay below 32768 bytes to be described in full. 300
    // bytes with the flag set give 0x812C, sent as 2C 81.
    uint16_t length = static_cast<uint16_t>(data.size() & 0x7FFF);
    if (flag) length |= 0x8000;
    AppendLe16(out, length);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes AdapterPacket(const std::vector<Bytes>& messages) {
    // The body starts at 1 for the count byte: messages of 10 and 20 bytes make a body of 31.
    size_t body = 1;
    for (const Bytes& m : messages) body += m.size();
    Bytes out;
    out.reserve(4 + body);
    out.push_back(kDataMarker);
    out.push_back(kDataMarker);
    AppendBe16(out, static_cast<uint16_t>(body));
    out.push_back(static_cast<uint8_t>(messages.size()));
    for (const Bytes& m : messages) out.insert(out.end(), m.begin(), m.end());
    return out;
}

// The zeros hold the places of length and count; assign drops earlier contents, so one buffer can
// serve packet after packet.
void StartPacket(Bytes& out) { out.assign({kDataMarker, kDataMarker, 0, 0, 0}); }

void FinishPacket(Bytes& out, uint8_t count) {
    // Needs the five bytes from StartPacket in front; with fewer than four the subtraction would
    // wrap.
    const size_t body = out.size() - 4;
    out[2] = static_cast<uint8_t>(body >> 8);
    out[3] = static_cast<uint8_t>(body & 0xFF);
    out[4] = count;
}

Bytes CommandAnswer(const Bytes& body) {
    Bytes out{kCommandMarker, kCommandMarker};
    AppendBe16(out, static_cast<uint16_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

uint32_t CanIdWord(const CanFrame& frame) {
    // Bit 31 tells the two forms apart: 29-bit 0x18FEF100 becomes 0x98FEF100, 11-bit 0x7E8 becomes
    // 0x07E80000.
    if (frame.extended) return 0x80000000u | (frame.id & 0x1FFFFFFFu);
    return (frame.id & 0x7FFu) << 16;
}

Bytes CanFrameMessage(uint8_t adapterProtocol, uint8_t deviceId, uint8_t clientId, uint8_t handle,
                      uint32_t timestamp, const CanFrame& frame) {
    Bytes out;
    AppendCanFrameMessage(out, adapterProtocol, deviceId, clientId, handle, timestamp, frame);
    return out;
}

void AppendCanFrameMessage(Bytes& out, uint8_t adapterProtocol, uint8_t deviceId, uint8_t clientId, uint8_t handle,
                           uint32_t timestamp, const CanFrame& frame) {
    // Limits the copy to the frame's own array, even if its length field claims more.
    const size_t length = std::min<size_t>(frame.length, frame.data.size());
    const size_t at = out.size();
    out.resize(at + 4 + 3 + 4 + 4 + length);
    // Taken only after the resize, which may move the storage.
    uint8_t* p = out.data() + at;
    *p++ = kVehicle;
    *p++ = adapterProtocol;
    *p++ = static_cast<uint8_t>(3 + 4 + 4 + length);
    *p++ = 0;
    *p++ = deviceId;
    *p++ = clientId;
    *p++ = handle;
    const uint32_t word = CanIdWord(frame);
    for (int i = 0; i < 4; ++i) *p++ = static_cast<uint8_t>(timestamp >> (8 * i));
    for (int i = 0; i < 4; ++i) *p++ = static_cast<uint8_t>(word >> (8 * i));
    std::copy(frame.data.begin(), frame.data.begin() + static_cast<long>(length), p);
}

Bytes J1939CompletionMessage(uint8_t adapterProtocol, uint32_t timestamp, uint8_t source, uint8_t destination) {
    Bytes data{0xFF, 0xFF, 0xFF};
    AppendLe32(data, timestamp);
    AppendLe32(data, 0x40000000u);
    data.push_back(source);
    data.push_back(destination);
    return Message(kVehicle, adapterProtocol, data);
}

Bytes Iso15765Message(uint8_t adapterProtocol, uint32_t timestamp, uint8_t indication, const CanFrame& idFrame,
                      uint8_t extendedAddress, const Bytes& data) {
    Bytes body{0xFF, 0xFF, 0xFF};
    AppendLe32(body, timestamp);
    body.push_back(indication);
    // idFrame supplies just the identifier and its form; the payload comes from data.
    body.push_back(idFrame.extended ? 1 : 0);
    AppendLe32(body, idFrame.id);
    body.push_back(extendedAddress);
    body.insert(body.end(), data.begin(), data.end());
    return Message(kVehicle, adapterProtocol, body);
}

Bytes J1939LayoutMessage(uint8_t adapterProtocol, uint8_t deviceId, uint8_t clientId, uint8_t handle,
                         uint32_t timestamp, const J1939Message& message, uint8_t how) {
    Bytes data{deviceId, clientId, handle};
    AppendLe32(data, timestamp);
    // The PGN goes out in 18 bits, lowest byte first: 0xFEF1 becomes F1 FE 00.
    data.push_back(static_cast<uint8_t>(message.pgn & 0xFF));
    data.push_back(static_cast<uint8_t>((message.pgn >> 8) & 0xFF));
    data.push_back(static_cast<uint8_t>((message.pgn >> 16) & 0x03));
    data.push_back(how);
    data.push_back(message.source);
    data.push_back(message.destination);
    data.insert(data.end(), message.data.begin(), message.data.end());
    return Message(kVehicle, adapterProtocol, data);
}

}  // namespace wire
}  // namespace velko_sim
