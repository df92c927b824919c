// The answer side of the OBD engine: every answer from the vehicle, the
// negative responses, the status check that turns final command statuses
// into replies, and the store that merges the answers of several ECUs.
//
// Every handler reads only bytes inside the frame: n is the count of bytes
// after the service byte, and each handler checks it before a read.
#include <cstring>
#include <vector>

#include "obd/obd_engine.h"
#include "portability/dmonitor.h"
#include "portability/tick_count.h"

namespace velko_rp1210 {

namespace {

// Frame offsets of a received answer.
constexpr size_t kIndicationOffset = 11;
// The identifier is four bytes, most significant first, at 13 to 16. The source offset below is
// thus its last byte: 0x18DAF110 gives ECU 0x10, and 0x7E8 gives 0xE8.
constexpr size_t kIdentifierOffset = 13;
constexpr size_t kSourceOffset = 16;
constexpr size_t kServiceOffset = 18;
// The shortest answer is 19 bytes, ending at the service byte. Such a frame gives the handlers n =
// 0, so each of them must cope with an empty data part.
constexpr size_t kMinAnswer = kServiceOffset + 1;

constexpr uint8_t kNegative = 0x7F;
// The last byte of an empty DTC reply: none stored; or, for a request that
// never went out, "conditions not correct".
constexpr uint8_t kNoneStored = 0x10;
constexpr uint8_t kNotSent = 0x22;

// Takes any 29-bit identifier with the prefix 0x18DA, whichever way it travels, and the eight
// 11-bit answer identifiers. The caller still has to sort out the engine's own requests, which can
// share that prefix.
bool IsObdAnswerIdentifier(uint32_t id)
{
    return (id >> 16) == 0x18DA || (id >= 0x7E8 && id <= 0x7EF);
}

// Whether a supported-PID bitmap (A least significant) has the bit of PID
// `offset` (1 to 32) of its group.
bool BitmapHas(uint32_t value, int offset)
{
    // Callers pass pid % 0x20, which is 0 for a group's own bitmap PID. That case has no bit here,
    // so callers test for it separately.
    if (offset < 1 || offset > 32) {
        return false;
    }
    // Bytes count upward from A in the low byte, but bits within a byte count downward from its
    // top. Offset 1 is bit 7, offset 32 is bit 24. Offset 13 gives k = 1, j = 4 and a shift of 11,
    // which is bit 3 of byte B.
    const int k = (offset - 1) / 8;
    const int j = (offset - 1) % 8;
    return ((value >> (8 * k + 7 - j)) & 1u) != 0;
}

// Packs byte A into the low eight bits, the layout BitmapHas expects: BE 1F A8 13 becomes
// 0x13A81FBE. It reads four bytes without a check, so the caller must have them.
uint32_t BitmapValue(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

}  // namespace

// ---------------------------------------------------------------------------
// The ECU response store

void ECURESPONSE_STORE::Clear()
{
    // Zeroing everything also sets each block's count to 0, which is what marks a block as empty.
    memset(m_blocks, 0, sizeof m_blocks);
}

// Any PID leads to the block of its group, not just the group's first one: PID 0x2D gives block 1,
// the same as 0x20. A null result means out of range; a group without answers still gives a block,
// with count 0.
const ECURESPONSE_STORE::Block* ECURESPONSE_STORE::Find(int mode, int pid) const
{
    if (mode < 0 || mode >= kModes || pid < 0 || pid / 32 >= kGroups) {
        return nullptr;
    }
    return &m_blocks[mode][pid / 32];
}

void ECURESPONSE_STORE::AddEcuResponse(int mode, int pid, uint8_t ecu, uint32_t value)
{
    // Only a group's first PID (0x00, 0x20, 0x40 and so on) carries a bitmap, so any other PID is
    // refused rather than filed under its group.
    if (mode < 0 || mode >= kModes || pid % 0x20 != 0 || pid < 0 || pid / 32 >= kGroups) {
        return;
    }
    Block& block = m_blocks[mode][pid / 32];
    // One entry per ECU: a repeated answer is dropped and the first bitmap stays. The counts in
    // ExpectedInfoAnswers rely on this, as they take each entry for a different server.
    for (int i = 0; i < block.count; ++i) {
        if (block.entries[i].ecu == ecu) {
            return;
        }
    }
    // A full block ignores further ECUs, which keeps count a valid bound for every loop over the
    // entries.
    if (block.count >= kEntries) {
        return;
    }
    block.entries[block.count].value = value;
    block.entries[block.count].ecu = ecu;
    ++block.count;
}

// ---------------------------------------------------------------------------
// Dispatch

void COBDDLL::ProcessReceivedMsg(const uint8_t* frame, size_t length)
{
    // The monitor stays in scope for the whole method, so all handlers below change the command
    // states and buffers while it is held.
    DMonitor hold(m_csStatus);
    // Twelve bytes are enough to read the protocol byte, the timestamp and the indication. The
    // longer minimum for a real answer is checked later, because an indication frame may be
    // shorter.
    if (length < kIndicationOffset + 1 || frame[1] != static_cast<uint8_t>(m_protocol.load())) {
        return;
    }
    // Stored before the frame is filtered, so indications and frames dropped further down also
    // update it.
    memcpy(m_lastTimestamp, frame + 7, 4);
    uint8_t ecu;
    if (m_protocol.load() == RP1210_ISO15765) {
        const uint8_t indication = frame[kIndicationOffset];
        if (indication == 1 || indication == 2) {
            // A segmented answer is under way (or a transfer is done): the
            // awaited request gets its full time again.
            if (m_pInFlight != nullptr && m_pInFlight->state == OBD_CommandStatus::kSent) {
                const int16_t std = m_stdTimeout.load();
                // With a standard time-out of 100, indication 1 sets 100 and indication 2 sets
                // 300. The method then returns before any handler runs and before m_lastBusTick is
                // stored.
                m_pInFlight->timeout = static_cast<int16_t>(indication == 1 ? std : 3 * std);
            }
            return;
        }
        if (length < kMinAnswer) {
            return;
        }
        const uint8_t* at = frame + kIdentifierOffset;
        const uint32_t id = (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16) |
                            (static_cast<uint32_t>(at[2]) << 8) | at[3];
        // The 0x18DA prefix also fits requests, so the engine's own functional and physical
        // identifiers are excluded here. Otherwise an echoed request would be handled as an ECU's
        // answer.
        if (!IsObdAnswerIdentifier(id) || id == m_functionalId || id == m_physicalId) {
            return;
        }
        ecu = frame[16];
    } else {
        // The length test must stay first, since the other conditions read up to offset 16 and the
        // code after them reads the service byte at 18.
        if (length < kMinAnswer || frame[4] != 0xFF || frame[5] != 0xFF || frame[6] != 0xFF ||
            (frame[kIndicationOffset] == 3 && frame[kSourceOffset] == 0xF1)) {
            return;
        }
        ecu = frame[kSourceOffset];
    }
    const uint8_t service = frame[kServiceOffset];
    const uint8_t* data = frame + kMinAnswer;
    const size_t n = length - kMinAnswer;
    const int32_t state = m_linkState.load();
    switch (service) {
    case 0x41:
        // An answer to the poll PID, when no current data is active, only releases the waiter and
        // never reaches the client. Other current data is handled only in the two established link
        // states.
        if (m_activePidCount == 0 && m_pollEnabled && n >= 1 && data[0] == m_pollPid) {
            m_evIdle.Signal();
        } else if (state == kObdLink || state == kWwhLink) {
            OnCurrentData(ecu, data, n);
        }
        break;
    case 0x42:
        // This handler gets the frame from the service byte on, with n + 1, so its indexes are one
        // higher than those of the handlers that get `data`.
        OnFreezeFrame(ecu, frame + kServiceOffset, n + 1);
        break;
    case 0x53:
        // Noting that a KWP service was answered, here and at the other such services, stops
        // CheckOBDCommandStatus from switching the tester address.
        m_kwpServiceSeen = true;
        OnDtcs(ecu, service, data, n);
        break;
    case 0x43:
    case 0x47:
    case 0x4A:
    case 0x59:
        OnDtcs(ecu, service, data, n);
        break;
    case 0x44:
    case 0x54:
        // Only the first positive answer finds the state kSent and sends the reply. Answers from
        // further ECUs just signal, so the client gets one result for each clear.
        if (m_clearDtcs.state == OBD_CommandStatus::kSent) {
            SendOBDResponseMsgToClient({6, 0});
            m_clearDtcs.state = OBD_CommandStatus::kIdle;
        }
        m_evIdle.Signal();
        break;
    case 0x45:
        OnMode05(ecu, data, n);
        break;
    case 0x46:
        OnMode06(ecu, data, n);
        break;
    case 0x48:
        OnMode08(ecu, data, n);
        break;
    case 0x49:
        OnVehicleInformation(ecu, data, n);
        break;
    case 0x57:
    case 0x58:
        m_kwpServiceSeen = true;
        OnMode17or18(service, data, n);
        break;
    case 0x62:
        // The high byte of the identifier is treated differently by each target. OnCurrentData and
        // OnVehicleInformation strip F4, F5 or F8 themselves, while OnMode06 expects it gone, so
        // F6 and F7 are removed here.
        if (n >= 1 && (data[0] == 0xF4 || data[0] == 0xF5)) {
            if (state == kObdLink || state == kWwhLink) {
                OnCurrentData(ecu, data, n);
            }
        } else if (n >= 1 && (data[0] == 0xF6 || data[0] == 0xF7)) {
            OnMode06(ecu, data + 1, n - 1);
        } else if (n >= 1 && data[0] == 0xF8) {
            OnVehicleInformation(ecu, data, n);
        }
        break;
    case 0x71:
        // Drops the two bytes after the service byte, so that OnMode08 finds the same layout as in
        // a 0x48 answer: one leading byte, then the values.
        if (n >= 2) {
            OnMode08(ecu, data + 2, n - 2);
        }
        break;
    case kNegative:
        OnNegativeResponse(data, n);
        break;
    default:
        // Services not listed above are forwarded only while a 0x19 request is awaited in WWH
        // mode; at any other time they are ignored.
        if (m_readDtcs.command == 0x19 && m_readDtcs.state == OBD_CommandStatus::kSent && IsWwh()) {
            OnUdsAnswer(ecu, frame + kServiceOffset, n + 1);
        }
        break;
    }
    // Reached only by frames that passed all the filters, so indications, foreign protocols and
    // echoes do not count as bus activity.
    m_lastBusTick.store(GetTickCount());
}

// ---------------------------------------------------------------------------
// Current data and freeze frames

bool COBDDLL::PrimarySuppresses(uint8_t pid) const
{
    // Without a valid primary server nothing is suppressed, and every ECU's value goes to the
    // client.
    if (m_primary < 0 || m_primary >= m_serverCount || m_servers[m_primary] == nullptr) {
        return false;
    }
    // Stored entries hold just the low byte of an ECU's identifier, so the primary's identifier is
    // cut the same way before comparing.
    const uint8_t primary = static_cast<uint8_t>(m_servers[m_primary]->identifier);
    const ECURESPONSE_STORE::Block* block = m_ecuResponses.Find(1, pid);
    if (block == nullptr) {
        return false;
    }
    for (int i = 0; i < block->count; ++i) {
        if (block->entries[i].ecu != primary) {
            continue;
        }
        // The primary answers this PID itself: its reply stands for all.
        if (pid % 0x20 == 0 || BitmapHas(block->entries[i].value, pid % 0x20)) {
            return true;
        }
    }
    return false;
}

// One answer may carry several PIDs, so this walks the data value by value and sends one reply for
// each. While m_collecting is set it sends nothing and only counts answers and stores bitmaps. The
// request ends once all PIDs seen in this answer have been answered by every ECU that supports
// them.
void COBDDLL::OnCurrentData(uint8_t ecu, const uint8_t* data, size_t n)
{
    const bool wwh = IsWwh();
    const bool f = m_replyFormat == 1;
    bool allIn = true;
    bool any = false;
    size_t at = 0;
    while (at < n) {
        if (wwh || data[at] == 0xF4 || data[at] == 0xF5) {
            // In WWH mode each value needs its own F4 or F5 prefix, and a missing one ends the
            // walk. In classic mode the prefix is optional; it cannot be mistaken for a PID,
            // because PIDs that high are outside the table.
            if (data[at] != 0xF4 && data[at] != 0xF5) {
                break;
            }
            ++at;
            if (at >= n) {
                break;
            }
        }
        const uint8_t pid = data[at++];
        // Only PIDs of the table: a PID from 0xA0 has no length here.
        if (pid >= kObdPidCount) {
            break;
        }
        WWHDIDRefEntry& entry = g_WWHDIDRefArray[pid];
        const size_t length = entry.length;
        // Without a known length, or with a value cut short, the start of the next PID cannot be
        // found, so the walk stops. Replies already sent for earlier PIDs stand.
        if (length == 0 || at + length > n) {
            break;
        }
        const uint8_t* value = data + at;
        at += length;
        any = true;
        // Counted before any of the skips below, so a value that is stored or suppressed still
        // helps to end the request. With two supporting ECUs the first answer gives 1 < 2 and
        // keeps waiting; the second gives 2 and completes the PID.
        entry.replies = static_cast<uint8_t>(entry.replies + 1);
        if (entry.replies < entry.supportingEcus) {
            allIn = false;
        }
        const bool supportPid = pid % 0x20 == 0;
        // During collection a bitmap is kept for later merging instead of being sent. Reply format
        // 1 names the ECU in each reply and merges nothing, so it stores no bitmap.
        if (supportPid && !f && m_collecting) {
            m_ecuResponses.AddEcuResponse(1, pid, ecu, BitmapValue(value));
            continue;
        }
        if (m_collecting) {
            continue;
        }
        // With several servers, an ECU other than the primary is left out when the primary's
        // stored bitmap covers the PID, so the client does not get two competing values.
        if (!f && m_serverCount > 1 && m_primary >= 0 && m_primary < m_serverCount &&
            m_servers[m_primary] != nullptr && ecu != static_cast<uint8_t>(m_servers[m_primary]->identifier) &&
            PrimarySuppresses(pid)) {
            continue;
        }
        std::vector<uint8_t> reply{2, 1, 1, pid};
        // The fifth byte tells the client the layout. 1 means ECU, length and raw bytes follow,
        // used in format 1 and for values over four bytes. 0 means exactly four bytes,
        // right-aligned: a two-byte value 1A F8 is sent as 00 00 1A F8.
        if (f || length >= 5) {
            reply.push_back(1);
            reply.push_back(ecu);
            reply.push_back(static_cast<uint8_t>(length));
            reply.insert(reply.end(), value, value + length);
        } else {
            uint8_t aligned[4] = {};
            memcpy(aligned + 4 - length, value, length);
            if (supportPid && entry.supportingEcus > 1) {
                // The OR of every ECU's bitmap of this group.
                uint32_t merged = BitmapValue(aligned);
                if (const ECURESPONSE_STORE::Block* block = m_ecuResponses.Find(1, pid)) {
                    for (int i = 0; i < block->count && i < entry.supportingEcus; ++i) {
                        merged |= block->entries[i].value;
                    }
                }
                // Unpacks the low byte first, the reverse of BitmapValue, so byte A leads again:
                // 0x13A81FBE goes out as BE 1F A8 13.
                for (int i = 0; i < 4; ++i) {
                    aligned[i] = static_cast<uint8_t>(merged >> (8 * i));
                }
            }
            reply.push_back(0);
            reply.insert(reply.end(), aligned, aligned + 4);
        }
        SendOBDResponseMsgToClient(reply.data(), reply.size());
    }
    // `any` is needed because allIn starts as true: an answer with no usable PID would otherwise
    // end the request in flight.
    if (any && allIn) {
        m_pInFlight = nullptr;
        m_evIdle.Signal();
    }
}

void COBDDLL::OnFreezeFrame(uint8_t ecu, const uint8_t* data, size_t n)
{
    // data[0] the service byte, [1] PID, [2] frame number, [3..] the value.
    if (n <= 3) {
        return;
    }
    const uint8_t pid = data[1];
    if (pid >= kObdPidCount) {
        return;
    }
    // Nothing is sent from this handler. It adds one entry per answer to m_freezeReply, and
    // CheckOBDCommandStatus sends the collected reply when the command is final.
    ++m_freezeFrames.replyCounter;
    // A value shorter than its table length is accepted and cut to the bytes present, unlike in
    // OnCurrentData, where it ends the walk.
    size_t length = g_WWHDIDRefArray[pid].length;
    if (length > n - 3) {
        length = n - 3;
    }
    const bool f = m_replyFormat == 1;
    // Room for the PID, the layout flag, the ECU and the length, plus the 255 bytes that a
    // one-byte length can express.
    uint8_t entry[4 + 255];
    size_t size = 0;
    entry[size++] = pid;
    if (f || length > 4) {
        entry[size++] = 1;
        entry[size++] = ecu;
        entry[size++] = static_cast<uint8_t>(length);
        memcpy(entry + size, data + 3, length);
        size += length;
    } else {
        entry[size++] = 0;
        uint8_t aligned[4] = {};
        memcpy(aligned + 4 - length, data + 3, length);
        memcpy(entry + size, aligned, 4);
        size += 4;
    }
    // A length of 0 means no reply has been started, so the first entry writes the three-byte
    // head. Its last byte is the entry count, raised below.
    if (m_freezeReplyLength == 0) {
        memset(m_freezeReply, 0, sizeof m_freezeReply);
        m_freezeReply[0] = 2;
        m_freezeReply[1] = 2;
        m_freezeReply[2] = 0;
        m_freezeReplyLength = 3;
    }
    // An entry that does not fit is dropped whole and not counted, so the count always matches the
    // entries present. After the head, a four-byte value takes 6 bytes, giving length 9 and count
    // 1.
    if (static_cast<size_t>(m_freezeReplyLength) + size <= kFreezeReplySize) {
        ++m_freezeReply[2];
        memcpy(m_freezeReply + m_freezeReplyLength, entry, size);
        m_freezeReplyLength = static_cast<int16_t>(m_freezeReplyLength + size);
    }
    m_pidState[pid].freeze = 3;
    m_evIdle.Signal();
    m_freezeFrames.timeout = 1;
}

// ---------------------------------------------------------------------------
// DTCs

void COBDDLL::AppendDtc(const uint8_t* record, size_t size)
{
    // A record is stored whole or not at all, which keeps m_dtcCount and m_dtcBytes in step.
    // Records may be two or three bytes, so the count alone does not give the size of the table.
    if (m_dtcBytes + size > kDtcTableSize) {
        return;
    }
    memcpy(m_dtcTable + m_dtcBytes, record, size);
    m_dtcBytes += size;
    ++m_dtcCount;
}

// Collects codes in the shared table; the reply is built later by CheckOBDCommandStatus. WWH
// answers have record layouts chosen by their first byte, while the classic services list plain
// two-byte codes.
void COBDDLL::OnDtcs(uint8_t ecu, uint8_t service, const uint8_t* data, size_t n)
{
    if (n == 0) {
        return;
    }
    if (IsWwh()) {
        // Five-byte records start at index 6, and bytes 2 and 3 of each are kept with the ECU in
        // front. With n = 16 there are records at 6 and 11; an incomplete one at the end is
        // ignored.
        if (data[0] == 0x42) {
            for (size_t at = 6; at + 5 <= n; at += 5) {
                const uint8_t record[3] = {ecu, data[at + 2], data[at + 3]};
                AppendDtc(record, 3);
            }
        } else if (data[0] == 0x55) {
            // Here the records are four bytes, start at index 5 and have the code in bytes 1 and
            // 2. As above, the ECU is stored whatever the reply format.
            for (size_t at = 5; at + 4 <= n; at += 4) {
                const uint8_t record[3] = {ecu, data[at + 1], data[at + 2]};
                AppendDtc(record, 3);
            }
        } else if (m_readDtcs.command == 0x19) {
            // Stepping back one byte is valid because ProcessReceivedMsg passes a pointer just
            // behind the service byte, and OnUdsAnswer expects that byte first.
            OnUdsAnswer(ecu, data - 1, n + 1);
        }
        return;
    }
    // Each answer restarts the wait, so that slower ECUs still get the full time after a quick
    // one.
    m_readDtcs.timeout = m_stdTimeout.load();
    const bool iso = OnIso15765();
    const bool f = m_replyFormat == 1;
    bool end = false;
    // On ISO15765, and for service 0x53 on any protocol, a count byte precedes the codes and is
    // skipped. Reading it as data would shift every pair by one byte.
    for (size_t at = iso || service == 0x53 ? 1 : 0; at + 2 <= n; at += 2) {
        // A 00 00 pair is padding, not a code. The data 01 33 00 00 00 00 stores one code and
        // marks the end of this ECU's list.
        if (data[at] == 0 && data[at + 1] == 0) {
            end = true;
            break;
        }
        if (f) {
            const uint8_t record[3] = {ecu, data[at], data[at + 1]};
            AppendDtc(record, 3);
        } else {
            AppendDtc(data + at, 2);
        }
    }
    // Every ECU answers once on ISO15765, and ends its list with a 00 00
    // pair elsewhere: the command ends when every server found is through,
    // so no ECU's codes are left out.
    if (iso || end) {
        ++m_readDtcs.replyCounter;
    }
    // When no server has been found, one is assumed, so a single complete answer is enough to
    // finish the command.
    const int servers = m_serverCount > 0 ? m_serverCount : 1;
    if (m_readDtcs.replyCounter >= servers) {
        m_evIdle.Signal();
        // Only an awaited command is marked done, so a late answer cannot revive one that is
        // already finished.
        if (m_readDtcs.state == OBD_CommandStatus::kSent) {
            m_readDtcs.state = OBD_CommandStatus::kDone;
        }
    }
}

void COBDDLL::OnUdsAnswer(uint8_t ecu, const uint8_t* data, size_t n)
{
    // data[0] the service byte; the bytes from the fifth on follow.
    std::vector<uint8_t> reply{0x19, 1, ecu, static_cast<uint8_t>(n > 255 ? 255 : n)};
    // An answer of four bytes or fewer has nothing from the fifth byte on, so only the head is
    // sent.
    if (n > 4) {
        reply.insert(reply.end(), data + 4, data + n);
    }
    SendOBDResponseMsgToClient(reply.data(), reply.size());
}

// Both services share the DTC table and counter with OnDtcs, and their reply also comes from
// CheckOBDCommandStatus. An answer that arrives when the matching command is not awaited is
// ignored, so it cannot mix into another command's table.
void COBDDLL::OnMode17or18(uint8_t service, const uint8_t* data, size_t n)
{
    OBD_CommandStatus& status = service == 0x57 ? m_mode17 : m_mode18;
    const bool countOnly = service == 0x57 ? m_mode17CountOnly : m_mode18CountOnly;
    if (status.state != OBD_CommandStatus::kSent || n == 0) {
        return;
    }
    status.timeout = m_stdTimeout.load();
    // A count-only request adds up the ECUs' counts and leaves the table empty: answers of 3 and 2
    // give 5. The later reply then carries the count with no records behind it.
    if (countOnly) {
        m_dtcCount = static_cast<uint8_t>(m_dtcCount + data[0]);
        return;
    }
    // Three-byte records without an ECU byte in either reply format. ISO15765 has a count byte in
    // front, which is skipped.
    for (size_t at = OnIso15765() ? 1 : 0; at + 3 <= n; at += 3) {
        AppendDtc(data + at, 3);
    }
}

// ---------------------------------------------------------------------------
// Modes 05, 06, 08

void COBDDLL::OnMode05(uint8_t ecu, const uint8_t* data, size_t n)
{
    // Signalled even when the answer is then rejected, so the sender does not stay blocked on an
    // unusable one.
    m_evIdle.Signal();
    // The limit of 10 also guards the index into m_o2Tests just below.
    if ((m_mode05.state != OBD_CommandStatus::kAsked && m_mode05.state != OBD_CommandStatus::kSent) ||
        m_linkState.load() != kObdLink || n < 2 || data[0] > 10) {
        return;
    }
    const uint8_t test = data[0];
    OBDTestRecord& record = m_o2Tests[test];
    // The answer must match a test that is awaited and the sensor that was asked for. After a
    // stored answer the state is kAnswered, so a second ECU cannot overwrite it.
    if (record.state != OBDTestRecord::kSent || data[1] != m_o2Sensor) {
        return;
    }
    // Bytes missing from a short answer read as 0xFF, so the result keeps its fixed size.
    auto at = [&](size_t i) -> uint8_t { return i < n ? data[i] : 0xFF; };
    const bool f = m_replyFormat == 1;
    uint8_t result[11] = {5, 1, m_o2Sensor, test, static_cast<uint8_t>(f ? 1 : 0)};
    size_t size = 5;
    if (f) {
        result[size++] = ecu;
        result[size++] = 4;
    }
    // Test 0 returns four data bytes; the others return three, filled up with 0xFF. The result is
    // therefore 9 bytes, or 11 in format 1, which is the size of the array.
    if (test == 0) {
        for (size_t i = 2; i <= 5; ++i) {
            result[size++] = at(i);
        }
    } else {
        result[size++] = at(2);
        result[size++] = at(3);
        result[size++] = at(4);
        result[size++] = 0xFF;
    }
    // A request with m_o2Mode 1, and test 0 in any case, is answered at once. Otherwise the result
    // is stored until CheckOBDCommandStatus gathers all tests into one reply.
    if (m_o2Mode == 1 || test == 0) {
        SendOBDResponseMsgToClient(result, size);
        record = OBDTestRecord{};
        m_mode05.state = OBD_CommandStatus::kIdle;
        m_o2Mode = 0;
        return;
    }
    // The first five bytes are left out, because the status check writes its own head and test
    // number before this data.
    record.length = static_cast<uint8_t>(size - 5);
    memcpy(record.data, result + 5, size - 5);
    record.state = OBDTestRecord::kAnswered;
}

// Turns each answer into records in m_testResults, which CheckOBDCommandStatus joins into one
// reply. Each answer also restarts the time-out, so further ECUs can add theirs.
void COBDDLL::OnMode06(uint8_t ecu, const uint8_t* data, size_t n)
{
    if (n == 0) {
        return;
    }
    m_mode06.timeout = m_stdTimeout.load();
    const bool f = m_replyFormat == 1;
    // Records beyond kTestResults are dropped and data longer than a record is cut, so
    // m_testRecordCount stays a valid bound for the status check.
    auto add = [&](const uint8_t* bytes, size_t size) {
        if (m_testRecordCount >= kTestResults) {
            return;
        }
        OBDTestRecord& record = m_testResults[m_testRecordCount++];
        record = OBDTestRecord{};
        record.length = static_cast<uint8_t>(size > sizeof record.data ? sizeof record.data : size);
        memcpy(record.data, bytes, record.length);
        record.state = OBDTestRecord::kAnswered;
    };
    const bool iso = OnIso15765() || IsWwh();
    // An id of 0x00, 0x20 and so on carries a support bitmap. On ISO15765 several may follow each
    // other in groups of five bytes, so 00 plus four bytes and 20 plus four bytes become two
    // records.
    if (data[0] % 0x20 == 0) {
        if (iso) {
            for (size_t at = 0; at + 5 <= n; at += 5) {
                uint8_t record[7];
                size_t size = 0;
                record[size++] = data[at];
                if (f) {
                    record[size++] = ecu;
                    record[size++] = 4;
                }
                memcpy(record + size, data + at + 1, 4);
                add(record, size + 4);
            }
        } else if (n >= 6) {
            uint8_t record[7];
            size_t size = 0;
            record[size++] = data[0];
            if (f) {
                record[size++] = ecu;
                record[size++] = 4;
            }
            // On the other protocols the byte after the id is not part of the bitmap and is
            // skipped. That is why six bytes are required here rather than five.
            memcpy(record + size, data + 2, 4);
            add(record, size + 4);
        }
        return;
    }
    if (iso) {
        m_evIdle.Signal();
        // An answer for another id still signals and restarts the time-out, but leaves no record.
        if (data[0] != m_firstMid) {
            return;
        }
        // Each result is nine bytes including its id, so 18 bytes give two records; a remainder
        // under nine bytes is ignored.
        for (size_t at = 0; at + 9 <= n; at += 9) {
            uint8_t record[11];
            size_t size = 0;
            if (f) {
                record[size++] = ecu;
                record[size++] = static_cast<uint8_t>(n - 1 > 255 ? 255 : n - 1);
            }
            memcpy(record + size, data + at, 9);
            add(record, size + 9);
        }
        return;
    }
    if (m_linkState.load() == kObdLink && data[0] == m_kLineMid && n >= 4) {
        uint8_t record[8];
        size_t size = 0;
        if (f) {
            record[size++] = ecu;
            record[size++] = 9;
        }
        memcpy(record + size, data, 4);
        size += 4;
        // The fifth and sixth bytes may be absent and are then 0xFF, so each record has the same
        // length.
        record[size++] = n > 4 ? data[4] : 0xFF;
        record[size++] = n > 5 ? data[5] : 0xFF;
        add(record, size);
    }
}

void COBDDLL::OnMode08(uint8_t ecu, const uint8_t* data, size_t n)
{
    m_evIdle.Signal();
    if (n == 0) {
        return;
    }
    const bool f = m_replyFormat == 1;
    uint8_t reply[10] = {8, m_mode08.params[0], static_cast<uint8_t>(f ? 1 : 0)};
    size_t size = 3;
    if (f) {
        reply[size++] = ecu;
        reply[size++] = 5;
    }
    // The leading byte of the answer is skipped, as the reply already names the test from the
    // request. Missing values are sent as 0, which always gives five value bytes.
    for (size_t i = 1; i <= 5; ++i) {
        reply[size++] = i < n ? data[i] : 0;
    }
    SendOBDResponseMsgToClient(reply, size);
    m_pInFlight = nullptr;
    m_mode08.state = OBD_CommandStatus::kIdle;
}

// ---------------------------------------------------------------------------
// Vehicle information

int COBDDLL::ExpectedInfoAnswers(uint8_t infoType) const
{
    // Tells how many ECUs should answer an info type, from the mode 09 bitmaps collected earlier.
    // With three stored bitmaps of which two have bit 4 set, info type 0x04 expects 2. A result of
    // 0 lets the first answer finish the request.
    if (infoType >= 0xE0) {
        return 0;
    }
    const ECURESPONSE_STORE::Block* block = m_ecuResponses.Find(9, infoType);
    // Info types from 0xC0 have no group in the store: none is counted.
    if (block == nullptr) {
        return 0;
    }
    // Every ECU in the block answered the bitmap request itself, so for a group's first type the
    // number of entries is the answer.
    if (infoType % 0x20 == 0 || block->count == 0) {
        return block->count;
    }
    int count = 0;
    for (int i = 0; i < block->count; ++i) {
        if (BitmapHas(block->entries[i].value, infoType % 0x20)) {
            ++count;
        }
    }
    return count;
}

void COBDDLL::OnVehicleInformation(uint8_t ecu, const uint8_t* data, size_t n)
{
    OBD_CommandStatus& status = m_vehicleInfo.status;
    // Nothing was asked, so a late answer neither reaches the client nor changes the counters.
    if (status.state == OBD_CommandStatus::kIdle) {
        return;
    }
    const bool wwh = IsWwh();
    if (wwh) {
        // 0x62 F8 X data: the info type follows the DID's high byte.
        if (n < 2) {
            return;
        }
        ++data;
        --n;
    }
    if (n == 0) {
        return;
    }
    const uint8_t x = data[0];
    const bool f = m_replyFormat == 1;
    const int expected = ExpectedInfoAnswers(x);
    if (OnIso15765() || wwh) {
        ++status.replyCounter;
        // On ISO15765 an ordinary info type is followed by a count byte, which is skipped along
        // with the type; bitmaps and WWH answers have none. A type 02 answer with 19 data bytes
        // thus leaves a 17-byte value.
        const size_t skip = x % 0x20 == 0 || wwh ? 1 : 2;
        if (n < skip) {
            return;
        }
        const uint8_t* value = data + skip;
        const size_t length = n - skip;
        if (m_collecting) {
            if (x % 0x20 == 0 && length >= 4) {
                m_ecuResponses.AddEcuResponse(9, x, ecu, BitmapValue(value));
            }
            // The collection takes every server's answer until its time-out.
            return;
        }
        std::vector<uint8_t> reply{9, x, static_cast<uint8_t>(f ? 1 : 0)};
        if (f) {
            reply.push_back(ecu);
            reply.push_back(static_cast<uint8_t>(length > 255 ? 255 : length));
        }
        // Only the four bitmap bytes are merged with the stored ones; any bytes after them are
        // passed on unchanged.
        if (x % 0x20 == 0 && !f && m_serverCount > 1 && expected > 1 && length >= 4) {
            uint32_t merged = BitmapValue(value);
            if (const ECURESPONSE_STORE::Block* block = m_ecuResponses.Find(9, x)) {
                for (int i = 0; i < block->count; ++i) {
                    merged |= block->entries[i].value;
                }
            }
            for (int i = 0; i < 4; ++i) {
                reply.push_back(static_cast<uint8_t>(merged >> (8 * i)));
            }
            reply.insert(reply.end(), value + 4, value + length);
        } else {
            reply.insert(reply.end(), value, value + length);
        }
        SendOBDResponseMsgToClient(reply.data(), reply.size());
        // The request stays open until all expected ECUs have answered, and each answer before
        // that has already been sent as its own reply.
        if (status.replyCounter >= expected) {
            m_evIdle.Signal();
            m_pInFlight = nullptr;
            status.state = OBD_CommandStatus::kIdle;
        }
        return;
    }
    // From here on the protocols are those without segmentation, where a long value arrives as
    // numbered messages. The second byte is a message number or a count, so two bytes are
    // required.
    if (m_linkState.load() != kObdLink || n < 2) {
        return;
    }
    if (x % 0x20 == 0) {
        m_evIdle.Signal();
        std::vector<uint8_t> reply{9, x, static_cast<uint8_t>(f ? 1 : 0)};
        if (f) {
            reply.push_back(ecu);
            reply.push_back(static_cast<uint8_t>(n - 2));
        }
        reply.insert(reply.end(), data + 2, data + n);
        SendOBDResponseMsgToClient(reply.data(), reply.size());
        status.state = OBD_CommandStatus::kIdle;
        return;
    }
    // Even info types carry data in numbered messages, and odd ones carry the number of messages
    // for the type that follows. Each message is filed by its number, so the order of arrival does
    // not matter.
    if (x % 2 == 0) {
        const uint8_t number = data[1];
        // Message numbers outside 1 to 100 name no segment.
        if (number < 1 || number > 100) {
            return;
        }
        VehicleInfo::Segment& segment = m_vehicleInfo.segments[number - 1];
        const size_t length = n - 2 > sizeof segment.data ? sizeof segment.data : n - 2;
        ++m_vehicleInfo.received;
        // The segment's old length is subtracted first, so a repeated message replaces its bytes
        // instead of adding to the total: with 8 bytes in total, a repeated 4-byte segment leaves
        // 8.
        m_vehicleInfo.total = static_cast<int16_t>(m_vehicleInfo.total - segment.length + length);
        segment.length = static_cast<int16_t>(length);
        memcpy(segment.data, data + 2, length);
        status.timeout = m_stdTimeout.load();
        // The expected number is 0 until the count answer has come in, so data that arrives
        // earlier cannot complete a reply.
        if (m_vehicleInfo.received >= m_vehicleInfo.expected && m_vehicleInfo.expected > 0) {
            std::vector<uint8_t> reply{9, m_vehicleInfo.infoType, static_cast<uint8_t>(f ? 1 : 0)};
            if (f) {
                reply.push_back(ecu);
                reply.push_back(static_cast<uint8_t>(m_vehicleInfo.total));
            }
            for (int i = 0; i < m_vehicleInfo.expected; ++i) {
                const VehicleInfo::Segment& s = m_vehicleInfo.segments[i];
                reply.insert(reply.end(), s.data, s.data + s.length);
            }
            SendOBDResponseMsgToClient(reply.data(), reply.size());
            m_pInFlight = nullptr;
            m_evIdle.Signal();
            m_vehicleInfo.expected = m_vehicleInfo.received = m_vehicleInfo.total = 0;
            memset(m_vehicleInfo.segments, 0, sizeof m_vehicleInfo.segments);
            status.state = OBD_CommandStatus::kIdle;
        }
        return;
    }
    // The client asked for the count itself, so it is the result and no further request is sent.
    if (x == m_vehicleInfo.infoType) {
        m_evIdle.Signal();
        std::vector<uint8_t> reply{9, x, static_cast<uint8_t>(f ? 1 : 0)};
        if (f) {
            reply.push_back(ecu);
            reply.push_back(static_cast<uint8_t>(n - 1));
        }
        reply.push_back(data[1]);
        SendOBDResponseMsgToClient(reply.data(), reply.size());
        m_pInFlight = nullptr;
        status.state = OBD_CommandStatus::kIdle;
        return;
    }
    // The count of an even info type: now the data itself.
    m_vehicleInfo.expected = static_cast<int16_t>(data[1] > 100 ? 100 : data[1]);
    // Everything left from an earlier exchange is cleared before the data request goes out, since
    // the lengths of old segments enter the total.
    m_vehicleInfo.received = 0;
    m_vehicleInfo.total = 0;
    memset(m_vehicleInfo.segments, 0, sizeof m_vehicleInfo.segments);
    // Second step of the exchange. For info type 2 the count answer 01 05 sets five expected
    // messages, then 09 02 is sent; with four bytes each they form a 20-byte value.
    const uint8_t request[2] = {0x09, m_vehicleInfo.infoType};
    SendStatusRequest(status, request, sizeof request, false, m_stdTimeout.load());
}

// ---------------------------------------------------------------------------
// Negative responses

void COBDDLL::OnNegativeResponse(const uint8_t* data, size_t n)
{
    const size_t offset = IsWwh() ? 1 : 0;
    if (n < offset + 2) {
        return;
    }
    const uint8_t refused = data[offset];
    const uint8_t code = data[offset + 1];
    if (code == 0x11 || code == 0x22) {
        switch (refused) {
        case 0x04:
            if (m_clearDtcs.state == OBD_CommandStatus::kSent) {
                SendOBDResponseMsgToClient({6, 0xFF});
                m_clearDtcs.state = OBD_CommandStatus::kIdle;
            }
            break;
        case 0x08:
            if (m_mode08.state == OBD_CommandStatus::kSent) {
                SendOBDResponseMsgToClient({8, m_mode08.params[0], 0xFF});
                m_mode08.state = OBD_CommandStatus::kIdle;
            }
            break;
        case 0x09:
            if (m_vehicleInfo.status.state == OBD_CommandStatus::kSent) {
                SendOBDResponseMsgToClient({9, m_vehicleInfo.infoType, 0xFF});
                m_vehicleInfo.status.state = OBD_CommandStatus::kIdle;
            }
            break;
        case 0x13:
            m_kwpServiceSeen = true;
            if (m_readDtcs.state == OBD_CommandStatus::kSent) {
                SendOBDResponseMsgToClient({4, 0xFF, 2, code});
                m_readDtcs.state = OBD_CommandStatus::kIdle;
            }
            break;
        case 0x17:
        case 0x18: {
            m_kwpServiceSeen = true;
            OBD_CommandStatus& status = refused == 0x17 ? m_mode17 : m_mode18;
            if (status.state == OBD_CommandStatus::kSent) {
                SendOBDResponseMsgToClient({refused, 0xFF, code});
                status.state = OBD_CommandStatus::kIdle;
            }
            break;
        }
        default:
            break;
        }
        m_evIdle.Signal();
        return;
    }
    if (code != 0x78) {
        return;
    }
    // Answer pending, which an ECU may say to any request: the command that
    // awaits it gets the time of a late answer, 5 s.
    constexpr int16_t kPendingTicks = 200;
    if (refused == 0x13 || refused == 0x17 || refused == 0x18) {
        m_kwpServiceSeen = true;
    }
    OBD_CommandStatus* status = StatusOfService(refused);
    if (status != nullptr && status->state == OBD_CommandStatus::kSent) {
        status->timeout = kPendingTicks;
    } else {
        m_evIdle.Signal();
    }
}

OBD_CommandStatus* COBDDLL::StatusOfService(uint8_t service)
{
    switch (service) {
    case 0x01:
        return &m_currentData;
    case 0x02:
        return &m_freezeFrames;
    case 0x03:
    case 0x07:
    case 0x0A:
    case 0x13:
    case 0x19:
        return &m_readDtcs;
    case 0x04:
    case 0x14:
        return &m_clearDtcs;
    case 0x05:
        return &m_mode05;
    case 0x06:
        return &m_mode06;
    case 0x08:
    case 0x31:
        return &m_mode08;
    case 0x09:
        return &m_vehicleInfo.status;
    case 0x17:
        return &m_mode17;
    case 0x18:
        return &m_mode18;
    default:
        // 0x22 reads current data, test results or vehicle information:
        // the request awaited says which.
        return m_pInFlight;
    }
}

// ---------------------------------------------------------------------------
// The status check

void COBDDLL::CheckOBDCommandStatus()
{
    const bool f = m_replyFormat == 1;
    // 1. Current data: one pass over the list is over.
    if (m_currentData.state == OBD_CommandStatus::kFailed) {
        m_currentData.state = m_activePidCount > 0 ? OBD_CommandStatus::kAsked : OBD_CommandStatus::kIdle;
        m_pInFlight = nullptr;
        m_evIdle.Signal();
    }
    // 2. Freeze frames. A PID asked without an answer is left out of the
    // reply, and the next one is asked.
    if (m_freezeFrames.Final() && m_pendingFreezeCount > 0) {
        for (PidState& pid : m_pidState) {
            if (pid.freeze == 2) {
                pid.freeze = 0;
            }
        }
        m_freezeFrames.state = OBD_CommandStatus::kSent;
        m_freezeFrames.timeout = 1;
        m_pInFlight = nullptr;
        m_evIdle.Signal();
    }
    if (m_freezeFrames.Final()) {
        m_freezeFrames.state = OBD_CommandStatus::kIdle;
        m_evIdle.Signal();
        m_pInFlight = nullptr;
        m_pendingFreezeCount = 0;
        for (PidState& pid : m_pidState) {
            pid.freeze = 0;
        }
        if (m_freezeReplyLength > 0) {
            SendOBDResponseMsgToClient(m_freezeReply, static_cast<size_t>(m_freezeReplyLength));
        } else {
            SendOBDResponseMsgToClient({2, 2, 0, 0xFF, 0xFF});
        }
        m_freezeReplyLength = 0;
    }
    // 3. Read DTCs.
    if (m_readDtcs.Final()) {
        m_evIdle.Signal();
        m_pInFlight = nullptr;
        const uint8_t code = m_readDtcs.command;
        const uint8_t kind = m_readDtcs.params[0];
        if (m_dtcCount == 0) {
            SendOBDResponseMsgToClient({code, 0xFF, kind, m_readDtcs.unsent ? kNotSent : kNoneStored});
        } else {
            std::vector<uint8_t> reply{code, 0, kind, m_dtcCount};
            reply.insert(reply.end(), m_dtcTable, m_dtcTable + m_dtcBytes);
            SendOBDResponseMsgToClient(reply.data(), reply.size());
        }
        m_dtcCount = 0;
        m_dtcBytes = 0;
        m_readDtcs.command = 4;
        m_readDtcs.unsent = false;
        m_readDtcs.state = OBD_CommandStatus::kIdle;
    }
    // 4. Mode 05. A test asked without an answer is reported absent, and
    // the next one is asked.
    if (m_mode05.state == OBD_CommandStatus::kFailed) {
        bool more = false;
        for (int i = 0; i <= 10; ++i) {
            OBDTestRecord& test = m_o2Tests[i];
            if (test.state == OBDTestRecord::kSent) {
                test.state = OBDTestRecord::kAbsent;
            }
            more = more || test.state == OBDTestRecord::kAsked;
        }
        if (more) {
            m_mode05.state = OBD_CommandStatus::kAsked;
            m_pInFlight = nullptr;
            m_evIdle.Signal();
        }
    }
    if (m_mode05.Final()) {
        m_pInFlight = nullptr;
        m_evIdle.Signal();
        std::vector<uint8_t> reply{5, m_o2Mode, m_o2Sensor};
        for (int i = 1; i < m_o2Mode && i <= 10; ++i) {
            OBDTestRecord& test = m_o2Tests[i];
            reply.push_back(test.id);
            if (test.state == OBDTestRecord::kAnswered) {
                reply.push_back(0);
                reply.insert(reply.end(), test.data, test.data + test.length);
            } else {
                reply.push_back(0xFF);
            }
            test.state = OBDTestRecord::kIdle;
        }
        if (reply.size() > 3) {
            SendOBDResponseMsgToClient(reply.data(), reply.size());
        }
        m_mode05.state = OBD_CommandStatus::kIdle;
        m_o2Mode = 0;
    }
    // 5. Mode 06: the reply is as long as its records.
    if (m_mode06.Final()) {
        m_evIdle.Signal();
        m_pInFlight = nullptr;
        if (m_testRecordCount == 0) {
            SendOBDResponseMsgToClient({7, 0xFF, 0});
        } else {
            std::vector<uint8_t> reply{7, static_cast<uint8_t>(f ? 1 : 0), m_testRecordCount};
            for (int i = 0; i < m_testRecordCount; ++i) {
                OBDTestRecord& record = m_testResults[i];
                if (record.state == OBDTestRecord::kAnswered) {
                    reply.insert(reply.end(), record.data, record.data + record.length);
                }
                record.state = OBDTestRecord::kIdle;
            }
            SendOBDResponseMsgToClient(reply.data(), reply.size());
        }
        m_mode06.state = OBD_CommandStatus::kIdle;
        m_testRecordCount = 0;
    }
    // 6. Mode 08.
    if (m_mode08.Final()) {
        m_pInFlight = nullptr;
        m_evIdle.Signal();
        SendOBDResponseMsgToClient({8, m_mode08.params[0], 0xFF});
        m_mode08.state = OBD_CommandStatus::kIdle;
    }
    // 7. Vehicle information.
    if (m_vehicleInfo.status.Final()) {
        m_pInFlight = nullptr;
        m_evIdle.Signal();
        SendOBDResponseMsgToClient({9, m_vehicleInfo.infoType, 0xFF});
        m_vehicleInfo.status.state = OBD_CommandStatus::kIdle;
        m_vehicleInfo.expected = m_vehicleInfo.received = m_vehicleInfo.total = 0;
    }
    // 8, 9. Services 0x18 and 0x17: only the records stored are copied (a
    // count-only request stores none).
    OBD_CommandStatus* kwp[2] = {&m_mode18, &m_mode17};
    for (OBD_CommandStatus* status : kwp) {
        if (!status->Final()) {
            continue;
        }
        m_pInFlight = nullptr;
        const uint8_t code = status->command;
        if (m_dtcCount == 0) {
            SendOBDResponseMsgToClient({code, 0xFF, status->unsent ? kNotSent : kNoneStored});
        } else {
            std::vector<uint8_t> reply{code, 0};
            if (code == 0x18) {
                reply.push_back(m_mode18Param);
            }
            reply.push_back(m_mode17Param);
            reply.push_back(m_dtcCount);
            reply.insert(reply.end(), m_dtcTable, m_dtcTable + m_dtcBytes);
            SendOBDResponseMsgToClient(reply.data(), reply.size());
        }
        m_dtcCount = 0;
        m_dtcBytes = 0;
        m_evIdle.Signal();
        status->unsent = false;
        status->state = OBD_CommandStatus::kIdle;
    }
    // Clear DTCs: a clear that found no answer is answered as refused.
    if (m_clearDtcs.Final()) {
        m_pInFlight = nullptr;
        m_evIdle.Signal();
        SendOBDResponseMsgToClient({6, 0xFF});
        m_clearDtcs.state = OBD_CommandStatus::kIdle;
    }
    // 10. The alternative tester address after unanswered 0x13/0x17/0x18.
    if (!m_kwpServiceSeen && m_dtcRetryCount > 3) {
        if (!m_altTester) {
            m_altTester = true;
            m_dtcRetryCount = 0;
        } else {
            m_altTester = false;
        }
    }
    // 11.
    if (m_pInFlight == nullptr || m_pInFlight->state != OBD_CommandStatus::kSent || m_pInFlight->timeout == 0) {
        m_evIdle.Signal();
    }
}

}  // namespace velko_rp1210
