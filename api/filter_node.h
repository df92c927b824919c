// CFilterNode: one adapter command a client keeps so that it can send it
// again after the adapter comes back, or name it when the filters are
// removed: a J1939 'P' filter (with the handle the adapter gave it, 255
// until then), an ISO 15765 0x09 filter or 0x22 flow control (handle 0).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "portability/dlist.h"

namespace velko_rp1210 {

class CFilterNode : public DListItem {
public:
    CFilterNode(const uint8_t* bytes, int32_t length, int32_t handle)
        : m_pBytes(length > 0 ? new uint8_t[static_cast<size_t>(length)] : nullptr),
          m_nLength(length > 0 ? length : 0), m_nHandle(handle)
    {
        if (m_pBytes != nullptr && bytes != nullptr) memcpy(m_pBytes, bytes, static_cast<size_t>(m_nLength));
    }
    ~CFilterNode() { delete[] m_pBytes; }

    CFilterNode(const CFilterNode&) = delete;
    CFilterNode& operator=(const CFilterNode&) = delete;

    uint8_t* m_pBytes;  // owned copy of the command
    int32_t m_nLength;
    int32_t m_nHandle;
};

// The start of an ISO 15765 filter or flow-control command: its code and
// the client's channel, with room for `records` more bytes.
inline std::vector<uint8_t> CommandHead(uint8_t code, uint8_t channel, size_t records)
{
    std::vector<uint8_t> command;
    command.reserve(2 + records);
    command.push_back(code);
    command.push_back(channel);
    return command;
}

}  // namespace velko_rp1210
