// The client's periodic broadcast list: add, view, remove and count entries
// and destroy the list, with the record of the broadcast commands.
#include <cstring>

#include "api/broadcast_entry.h"
#include "api/client.h"
#include "portability/dmonitor.h"
#include "rp1210/result_codes.h"

namespace velko_rp1210 {

namespace {

// Record: sub-command, result byte, period (16-bit little-endian; byte 2 is
// the entry index of view and remove), message length (16-bit little-endian),
// message.
constexpr int kRecordHeader = 6;

// Low byte first: bytes 232 and 3 give 232 + 3 * 256 = 1000.
unsigned Le16(const unsigned char* bytes) { return bytes[0] | (unsigned{bytes[1]} << 8); }

void PutLe16(unsigned char* bytes, unsigned value)
{
    bytes[0] = static_cast<unsigned char>(value);
    bytes[1] = static_cast<unsigned char>(value >> 8);
}

}  // namespace

short CRp1210Client::SetBroadcast(char* record, short length)
{
    if (record == nullptr || length <= 0) return kErrInvalidCommand;
    auto* bytes = reinterpret_cast<unsigned char*>(record);
    DMonitor hold(m_BroadcastLock);
    // SendCommand's check of the disconnected flag is over before the list
    // is taken: a disconnect may have destroyed the list since. Under the
    // list's lock, with the disconnect marked before it destroys the list,
    // a command either comes first (its entry is destroyed with the rest)
    // or sees the disconnect: an entry added later would send by a client
    // ID that the next client may hold.
    if (DisconnectBegun()) return kErrClientDisconnected;
    switch (bytes[0]) {
    case 1: return AddBroadcastEntry(bytes, length);
    case 2: return ViewBroadcastEntry(bytes, length);
    case 3: return DestroyBroadcastListLocked(bytes, length);
    case 4: return RemoveBroadcastEntry(bytes, length);
    case 5:
        if (length <= 1) return kErrInvalidCommand;
        bytes[1] = m_nBroadcastCount;
        return 0;
    default: return kErrInvalidCommand;
    }
}

short CRp1210Client::AddBroadcastEntry(unsigned char* record, short length)
{
    // The result byte is written only where the record has one.
    if (length < 2) return kErrInvalidCommand;
    // 255 stands as the result until the entry is in the list, so each later refusal leaves it in
    // the record.
    record[1] = 255;
    // A record of exactly six bytes is refused; a seven-byte one passes even when its message
    // length field is 0.
    if (length <= kRecordHeader || m_nBroadcastCount >= kMaxBroadcasts) return kErrInvalidCommand;
    const unsigned period = Le16(record + 2);
    const unsigned messageLength = Le16(record + 4);
    // A 10-byte record has room for 4 message bytes, so a stated length of 5 is refused. A smaller
    // stated length is accepted and the bytes after it are not part of the message.
    if (messageLength > static_cast<unsigned>(length - kRecordHeader)) return kErrInvalidCommand;
    const uint8_t index = m_nBroadcastCount;
    // The new entry takes the first free slot, and the count rises only once it is stored. If the
    // allocation throws, the list is as it was.
    m_pBroadcasts[index] = new CBroadcastEntry(this, reinterpret_cast<char*>(record + kRecordHeader),
                                               static_cast<unsigned short>(messageLength),
                                               static_cast<unsigned short>(period));
    ++m_nBroadcastCount;
    // The caller gets the slot number for a later view or remove; it holds only until an entry
    // with a lower index is removed.
    record[1] = index;
    return 0;
}

short CRp1210Client::ViewBroadcastEntry(unsigned char* record, short length)
{
    if (length < 2) return kErrInvalidCommand;
    record[1] = 1;
    if (length <= kRecordHeader) return kErrInvalidCommand;
    // The index has to be read first, as the period is written over the same byte further down.
    const unsigned index = record[2];
    if (index >= m_nBroadcastCount) return kErrInvalidCommand;
    const CBroadcastEntry* entry = m_pBroadcasts[index];
    // Checked before anything past the result byte is written, so a refused view leaves those
    // bytes alone. An 8-byte message needs a length of 15 or more.
    if (length <= entry->Length() + kRecordHeader) return kErrInvalidCommand;
    PutLe16(record + 2, entry->Period());
    PutLe16(record + 4, entry->Length());
    if (entry->Length() != 0) memcpy(record + kRecordHeader, entry->Message().data(), entry->Length());
    record[1] = 0;
    return 0;
}

short CRp1210Client::DestroyBroadcastListLocked(unsigned char* record, short length)
{
    // A one-byte record cannot take the result and is refused with the list intact. The null
    // record of DestroyBroadcastList passes and reports nothing.
    if (record != nullptr && length == 1) return kErrInvalidCommand;
    // Kept because the member is zeroed before the number of deleted entries is reported.
    const uint8_t count = m_nBroadcastCount;
    for (uint8_t i = 0; i < count; ++i) {
        delete m_pBroadcasts[i];
        m_pBroadcasts[i] = nullptr;
    }
    m_nBroadcastCount = 0;
    if (record != nullptr && length >= 2) record[1] = count;
    return 0;
}

short CRp1210Client::RemoveBroadcastEntry(unsigned char* record, short length)
{
    if (length <= 2) return kErrInvalidCommand;
    record[1] = 1;
    const unsigned index = record[2];
    if (index >= m_nBroadcastCount) return kErrInvalidCommand;
    if (m_nBroadcastCount == 1) {
        // This writes the deleted count, 1, into the result byte; the success value below replaces
        // it.
        DestroyBroadcastListLocked(record, length);
    } else {
        delete m_pBroadcasts[index];
        // Closes the gap so that the entries stay contiguous from 0. Removing index 1 of 4 moves 2
        // to 1 and 3 to 2, then slot 3 is cleared.
        for (unsigned i = index; i + 1 < m_nBroadcastCount; ++i) m_pBroadcasts[i] = m_pBroadcasts[i + 1];
        --m_nBroadcastCount;
        m_pBroadcasts[m_nBroadcastCount] = nullptr;
    }
    record[1] = 0;
    return 0;
}

void CRp1210Client::DestroyBroadcastList()
{
    DMonitor hold(m_BroadcastLock);
    DestroyBroadcastListLocked(nullptr, 0);
}

uint8_t CRp1210Client::BroadcastCount()
{
    DMonitor hold(m_BroadcastLock);
    return m_nBroadcastCount;
}

}  // namespace velko_rp1210
