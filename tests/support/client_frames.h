// Device frames as the receive dispatcher hands them to a client, built at
// their exact size so that a read past the frame's end shows under the
// address sanitizer.
#pragma once

#include <cstdint>
#include <vector>

#include "core/device_records.h"

namespace velko_test {

// A data frame: type, protocol, length field 7 + data, device ID 2, client
// ID, handle, 4-byte big-endian timestamp, data.
inline std::vector<uint8_t> ClientFrame(uint8_t protocol, uint8_t clientId, const std::vector<uint8_t>& data,
                                        uint32_t timestamp = 0x01020304, uint8_t type = 1, uint8_t handle = 0)
{
    const size_t length = 7 + data.size();
    std::vector<uint8_t> frame = {type,
                                  protocol,
                                  static_cast<uint8_t>(length >> 8),
                                  static_cast<uint8_t>(length),
                                  2,
                                  clientId,
                                  handle,
                                  static_cast<uint8_t>(timestamp >> 24),
                                  static_cast<uint8_t>(timestamp >> 16),
                                  static_cast<uint8_t>(timestamp >> 8),
                                  static_cast<uint8_t>(timestamp)};
    frame.insert(frame.end(), data.begin(), data.end());
    return frame;
}

// A frame whose length field declares fewer than the 7 bytes of device ID,
// client ID, handle and timestamp: 4 + length bytes in all.
inline std::vector<uint8_t> ShortClientFrame(uint8_t protocol, uint8_t length)
{
    std::vector<uint8_t> frame = {1, protocol, 0, length};
    frame.resize(4 + length, 0);
    return frame;
}

inline velko_rp1210::BufferMsg* AsFrame(std::vector<uint8_t>& bytes)
{
    return reinterpret_cast<velko_rp1210::BufferMsg*>(bytes.data());
}

}  // namespace velko_test
