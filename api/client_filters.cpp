// The client's filter commands: the receive filters of every protocol, the
// J1939 and ISO 15765 filters set in the adapter, the saved adapter filters
// and their restoring after the adapter has come back.
#include <cstring>
#include <vector>

#include "api/client.h"
#include "api/filter_node.h"
#include "api/filter_restore.h"
#include "api/protocol_filters.h"
#include "api/reply_exchange.h"
#include "core/device.h"
#include "portability/dmonitor.h"
#include "rp1210/protocol_table.h"
#include "rp1210/result_codes.h"

namespace velko_rp1210 {

namespace {

// From this firmware version on the adapter takes 'U' before J1939 filters.
constexpr double kUnfilterFirmware = 0.016;
// Every wait for an adapter's answer to a filter command uses this bound, so SendJ1939DevFilter,
// which makes up to three attempts, can wait about three seconds for one filter.
constexpr unsigned long kFilterReplyMs = 1000;
// One 'Q' command names at most this many handles.
constexpr size_t kMaxHandlesPerRemoval = 254;
// The longest 0x11 or 0x23 command.
constexpr size_t kMaxRecordCommand = 255;

// Takes nodes off the list until Remove hands back null, so an empty list is fine. The list owns
// its nodes, and the caller must hold Section(), as SetFilterPass and SetFilterDiscard do.
void DeleteNodes(DList& list)
{
    while (DListItem* item = list.Remove(nullptr)) delete static_cast<CFilterNode*>(item);
}

// Copies the command bytes out of each node, so that a caller can send them after Section() is
// released, when the nodes themselves may already be gone.
std::vector<std::vector<uint8_t>> CopyNodes(DList& list)
{
    std::vector<std::vector<uint8_t>> out;
    for (DListItem* item = list.Next(nullptr); item != nullptr; item = list.Next(item)) {
        const auto* node = static_cast<CFilterNode*>(item);
        out.emplace_back(node->m_pBytes, node->m_pBytes + node->m_nLength);
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Saved adapter filters

std::vector<std::vector<uint8_t>> CRp1210Client::SavedDevFilters()
{
    DMonitor hold(Section());
    return CopyNodes(m_SavedDevFilters);
}

std::vector<std::vector<uint8_t>> CRp1210Client::SavedFlowControls()
{
    DMonitor hold(Section());
    return CopyNodes(m_SavedFlowControls);
}

// The handles come in list order, each as the adapter's reply to 'P' gave it. SetFilterDiscard
// needs them to name the filters in its 'Q' commands.
std::vector<int32_t> CRp1210Client::SavedFilterHandles()
{
    DMonitor hold(Section());
    std::vector<int32_t> out;
    for (DListItem* item = m_SavedDevFilters.Next(nullptr); item != nullptr; item = m_SavedDevFilters.Next(item))
        out.push_back(static_cast<CFilterNode*>(item)->m_nHandle);
    return out;
}

// Tells whether another client on the same device stands in the way of J1939 filters in the
// adapter: one that runs the CAN twin of this protocol, or one of the same protocol that has sent
// pass-all. Filtering in the adapter would withhold messages such a client expects. Returns 1 on a
// conflict, and 0 when there is none or no device.
int CRp1210Client::ConflictingDevFilter()
{
    CDevice* device = Device();
    if (device == nullptr) return 0;
    const int32_t protocol = Protocol();
    const int32_t twin = CanTwinOfJ1939(protocol);
    // The clients are gathered under the device's section but examined after it is released, so
    // the calls on other clients below are not made with that section held.
    ClientSnapshot clients;
    {
        DMonitor hold(device->Section());
        for (int slot = 0; slot < CDevice::kSlotCount; ++slot) {
            const CPtrArray& list = device->m_Slot[slot].m_Clients;
            for (uint32_t i = 0; i < list.GetCount(); ++i) clients.Add(static_cast<CClient*>(list.GetAt(i)));
        }
    }
    for (int i = 0; i < clients.Count(); ++i) {
        CClient* other = clients[i];
        if (other->Protocol() == twin) return 1;
        if (other == this || other->Protocol() != protocol) continue;
        const auto* peer = dynamic_cast<const CRp1210Client*>(other);
        if (peer != nullptr && peer->J1939PassAllSent()) return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Pass, discard, type

short CRp1210Client::SetFilterPass(char*, short length)
{
    if (length != 0) return kErrInvalidCommand;
    // Lock order in the filter commands is m_FilterCommandLock first, then Section(). The first is
    // kept through the whole exchange with the adapter, the second only while the saved lists are
    // touched.
    DMonitor command(m_FilterCommandLock);
    // Mode 0 passes and mode 1 discards what no filter matches; RestoreJ1939Filters reads the mode
    // back to choose between pass-all and the saved filters.
    if (m_pRxQ != nullptr) m_pRxQ->SetFilterMode(0);
    if (IsJ1939Protocol(Protocol())) {
        if (DriverPacketizes()) {
            char passAll[1] = {'S'};
            SendDeviceCommand(passAll, 1);
            m_bJ1939PassAllSent.store(1);
        }
        // The adapter passes everything now: its filters are forgotten
        // without telling it.
        DMonitor hold(Section());
        DeleteNodes(m_SavedDevFilters);
    }
    return 0;
}

// Repacks the records of all saved commands into as few commands as fit and sends them under
// another code. A failed send does not stop the rest; the first non-zero result is returned, and
// an empty list sends nothing and returns 0.
short CRp1210Client::SendRecordCommands(uint8_t code, const std::vector<std::vector<uint8_t>>& saved,
                                        size_t recordSize)
{
    std::vector<uint8_t> records;
    for (const auto& command : saved) {
        // The first two bytes of a saved command are its head, not filter data; CommandHead builds
        // a new head for each command below.
        if (command.size() > 2) records.insert(records.end(), command.begin() + 2, command.end());
    }
    // Rounded down to whole records, so that no record is split between two commands. With records
    // of 10 bytes, for example, 253 / 10 * 10 gives 250, and 600 bytes of records go out as 250,
    // 250 and 100.
    const size_t perCommand = (kMaxRecordCommand - 2) / recordSize * recordSize;
    short result = 0;
    for (size_t at = 0; at < records.size(); at += perCommand) {
        const size_t n = records.size() - at < perCommand ? records.size() - at : perCommand;
        std::vector<uint8_t> command = CommandHead(code, m_nIso15765Channel, n);
        command.insert(command.end(), records.begin() + static_cast<long>(at), records.begin() + static_cast<long>(at + n));
        const short sent = SendDeviceCommand(reinterpret_cast<char*>(command.data()), static_cast<short>(command.size()));
        if (result == 0) result = sent;
    }
    return result;
}

// Switches the queue to discard, then withdraws the adapter's filters: J1939 ones by handle, ISO
// 15765 ones by repeating their records under code 0x11. Only the J1939 branch sets the result.
short CRp1210Client::SetFilterDiscard(char*, short length)
{
    if (length != 0) return kErrInvalidCommand;
    DMonitor command(m_FilterCommandLock);
    if (m_pRxQ != nullptr) m_pRxQ->SetFilterMode(1);
    short result = 0;
    const int32_t protocol = Protocol();
    if (IsJ1939Protocol(protocol)) {
        const std::vector<int32_t> handles = SavedFilterHandles();
        // 300 handles, for example, make two commands, one with 254 handles and one with 46. A
        // failed step does not end the loop, and the first failure is the one reported.
        for (size_t at = 0; at < handles.size(); at += kMaxHandlesPerRemoval) {
            std::vector<uint8_t> removal = {'Q'};
            for (size_t i = at; i < handles.size() && i < at + kMaxHandlesPerRemoval; ++i)
                removal.push_back(static_cast<uint8_t>(handles[i]));
            ReplyExchange exchange(*this);
            short step = SendDeviceCommand(reinterpret_cast<char*>(removal.data()), static_cast<short>(removal.size()));
            if (step == 0) {
                unsigned char reply[64];
                short replyLength = sizeof reply;
                step = GetCommandResponse(reply, &replyLength, 'Q', kFilterReplyMs);
                if (step == 0 && replyLength == 2) step = reply[1] == 0 ? 0 : kErrChangeModeFailed;
            }
            if (result == 0) result = step;
        }
    } else if (IsIso15765Protocol(protocol)) {
        SendRecordCommands(0x11, SavedDevFilters(), C15765Filter::kRecordSize);
    }
    // The saved list is emptied whatever the adapter answered, so a later restore does not bring
    // these filters back.
    DMonitor hold(Section());
    DeleteNodes(m_SavedDevFilters);
    return result;
}

// Accepts one byte, 0 or 1. A change of type also discards the filters saved so far;
// SetJ1939Filter gives new ones to the adapter only under type 0.
short CRp1210Client::SetFilterTypeCommand(char* data, short length)
{
    if (data == nullptr || length != 1) return kErrInvalidCommand;
    const unsigned type = static_cast<unsigned char>(data[0]);
    if (type > 1) return kErrInvalidCommand;
    DMonitor command(m_FilterCommandLock);
    SetFilterType(type);
    // SetFilterDiscard enters m_FilterCommandLock again on this thread, so that lock has to be
    // re-entrant. Holding it here keeps another filter command from coming between the new type
    // and the discard.
    return SetFilterDiscard(nullptr, 0);
}

// ---------------------------------------------------------------------------
// Receive filters

template <typename Filter>
bool CRp1210Client::BuildFilterChain(const unsigned char* records, int count, CFilter** chain)
{
    *chain = nullptr;
    // All or nothing: one invalid record deletes the chain built so far. A filter the queue
    // already has is dropped, so success can leave the chain null, which callers must check. Only
    // the queue is searched, so two equal records in one call both enter the chain.
    for (int i = 0; i < count; ++i) {
        const unsigned char* record = records + i * Filter::kRecordSize;
        if (!Filter::ValidRecord(record)) {
            if (*chain != nullptr) (*chain)->Delete();
            *chain = nullptr;
            return false;
        }
        auto* filter = new Filter(record);
        if (m_pRxQ != nullptr && m_pRxQ->FilterLookup(filter) != nullptr) {
            delete filter;
        } else if (*chain == nullptr) {
            *chain = filter;
        } else {
            (*chain)->Append(filter);
        }
    }
    return true;
}

// Filters in the receive queue only; nothing goes to the adapter. A length of 0 with non-null data
// is accepted and adds nothing.
short CRp1210Client::SetCanFilter(char* data, short length)
{
    if (data == nullptr || length < 0 || length % CCanFilter::kRecordSize != 0 || !IsCanProtocol(Protocol()))
        return kErrInvalidCommand;
    CFilter* chain = nullptr;
    if (!BuildFilterChain<CCanFilter>(reinterpret_cast<unsigned char*>(data), length / CCanFilter::kRecordSize, &chain))
        return kErrInvalidCommand;
    if (chain != nullptr && m_pRxQ != nullptr) m_pRxQ->AddFilters(chain);
    return 0;
}

short CRp1210Client::SetJ1850Filter(char* data, short length)
{
    if (data == nullptr || length < 0 || length % C1850Filter::kRecordSize != 0 || !IsJ1850Protocol(Protocol()))
        return kErrInvalidCommand;
    CFilter* chain = nullptr;
    if (!BuildFilterChain<C1850Filter>(reinterpret_cast<unsigned char*>(data), length / C1850Filter::kRecordSize,
                                       &chain))
        return kErrInvalidCommand;
    if (chain != nullptr && m_pRxQ != nullptr) m_pRxQ->AddFilters(chain);
    return 0;
}

// Unlike the other filter commands, the whole data makes a single filter, so the length need not
// be a multiple of a record size, but it must not be 0.
short CRp1210Client::SetJ1708Filter(char* data, short length)
{
    if (data == nullptr || length <= 0 || Protocol() != RP1210_J1708) return kErrInvalidCommand;
    if (m_pRxQ != nullptr) m_pRxQ->AddFilters(new C1708Filter(reinterpret_cast<unsigned char*>(data), length));
    return 0;
}

// Takes ownership of the node: it ends either in m_SavedDevFilters with the adapter's handle or
// deleted, so the caller must not use it afterwards.
short CRp1210Client::SendJ1939DevFilter(CFilterNode* node)
{
    short result = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        ReplyExchange exchange(*this);
        result = SendDeviceCommand(reinterpret_cast<char*>(node->m_pBytes), static_cast<short>(node->m_nLength));
        if (result != 0) continue;
        unsigned char reply[64];
        short replyLength = sizeof reply;
        result = GetCommandResponse(reply, &replyLength, 'P', kFilterReplyMs);
        // A handle of 255 means the adapter did not take the filter, and the next attempt follows.
        if (result == 0 && replyLength == 2 && reply[1] != 255) {
            node->m_nHandle = reply[1];
            DMonitor hold(Section());
            m_SavedDevFilters.AddTail(node);
            return 0;
        }
    }
    delete node;
    return result;
}

short CRp1210Client::SetJ1939Filter(char* data, short length)
{
    if (data == nullptr || length < 0 || length % C1939Filter::kRecordSize != 0 || !IsJ1939Protocol(Protocol()))
        return kErrInvalidCommand;
    DMonitor command(m_FilterCommandLock);
    const int conflict = ConflictingDevFilter();
    const auto* records = reinterpret_cast<unsigned char*>(data);
    const int count = length / C1939Filter::kRecordSize;
    // All records are checked before the first filter is made, so an invalid one leaves both the
    // queue and the adapter unchanged.
    for (int i = 0; i < count; ++i) {
        if (!C1939Filter::ValidRecord(records + i * C1939Filter::kRecordSize)) return kErrInvalidCommand;
    }
    // The adapter is given the filters that are new to this client, each as
    // one 'P' command, unless it has to pass all J1939 traffic anyway.
    const bool toAdapter = conflict == 0 && FilterType() == 0 && !J1939PassAllSent();
    CFilter* chain = nullptr;
    std::vector<CFilterNode*> prepared;
    for (int i = 0; i < count; ++i) {
        const unsigned char* record = records + i * C1939Filter::kRecordSize;
        auto* filter = new C1939Filter(record);
        // A filter the queue already has is not sent to the adapter a second time either.
        if (m_pRxQ != nullptr && m_pRxQ->FilterLookup(filter) != nullptr) {
            delete filter;
            continue;
        }
        if (chain == nullptr) chain = filter;
        else chain->Append(filter);
        if (toAdapter) {
            // The command is kept in the node exactly as sent, 'P' and the seven record bytes, so
            // that RestoreSavedJ1939Filters can send it again. The handle stays 255 until the
            // adapter gives one.
            const uint8_t bytes[8] = {'P', record[0], record[1], record[2], record[3], record[4], record[5], record[6]};
            prepared.push_back(new CFilterNode(bytes, sizeof bytes, 255));
        }
    }
    if (chain != nullptr && m_pRxQ != nullptr) m_pRxQ->AddFilters(chain);
    // The local filters stay whatever the adapter answers.
    short result = 0;
    for (CFilterNode* node : prepared) result = SendJ1939DevFilter(node);
    return result;
}

// Without confirmation the result of the send is final. With it, success needs a two-byte reply to
// the same command code whose second byte is 0; a timeout or any other reply becomes
// kErrInvalidCommand.
short CRp1210Client::SendConfirmedCommand(const std::vector<uint8_t>& command, bool confirms)
{
    char* bytes = reinterpret_cast<char*>(const_cast<uint8_t*>(command.data()));
    const short length = static_cast<short>(command.size());
    if (!confirms) return SendDeviceCommand(bytes, length);
    ReplyExchange exchange(*this);
    const short sent = SendDeviceCommand(bytes, length);
    if (sent != 0) return sent;
    unsigned char reply[64];
    short replyLength = sizeof reply;
    const short waited = GetCommandResponse(reply, &replyLength, command[0], kFilterReplyMs);
    return waited == 0 && replyLength == 2 && reply[1] == 0 ? 0 : kErrInvalidCommand;
}

short CRp1210Client::SetISO15765Filter(char* data, short length)
{
    if (data == nullptr || length < 0 || length % C15765Filter::kRecordSize != 0 || !IsIso15765Protocol(Protocol()))
        return kErrInvalidCommand;
    if (length == 0) return 0;
    DMonitor command(m_FilterCommandLock);
    CFilter* chain = nullptr;
    if (!BuildFilterChain<C15765Filter>(reinterpret_cast<unsigned char*>(data), length / C15765Filter::kRecordSize,
                                        &chain))
        return kErrInvalidCommand;
    std::vector<uint8_t> filters = CommandHead(0x09, m_nIso15765Channel, static_cast<size_t>(length));
    filters.insert(filters.end(), data, data + length);
    // Counted in int: a command the link cannot take is refused here.
    const short result = filters.size() > static_cast<size_t>(kMaxAdapterCommand)
                             ? kErrCommandNotSupported
                             : SendConfirmedCommand(filters, FirmwareVersion() > kConfirmingFirmware);
    // The adapter is asked before the local filters are added, so a refusal only has to delete the
    // chain. This differs from J1939, where the local filters stay.
    if (result != 0) {
        if (chain != nullptr) chain->Delete();
        return result;
    }
    {
        DMonitor hold(Section());
        // The whole command is saved, head included: RestoreISO15765Filters sends it unchanged,
        // and SendRecordCommands cuts the head off. The handle is 0 because these filters are
        // withdrawn by record, not by handle.
        m_SavedDevFilters.AddTail(new CFilterNode(filters.data(), static_cast<int32_t>(filters.size()), 0));
    }
    if (chain != nullptr && m_pRxQ != nullptr) m_pRxQ->AddFilters(chain);
    return 0;
}

// ---------------------------------------------------------------------------
// Restoring the adapter's filters

void CRp1210Client::RestoreDevFilters()
{
    if (IsDisconnected()) return;
    const int32_t protocol = Protocol();
    if (IsJ1939Protocol(protocol)) RestoreJ1939Filters();
    else if (IsIso15765Protocol(protocol)) RestoreISO15765Filters();
}

void CRp1210Client::RestoreJ1939Filters()
{
    // A client that is not in discard mode, or whose application packetizes, gets pass-all again,
    // as SetFilterPass or the start-up commands gave it before.
    if (m_pRxQ == nullptr || m_pRxQ->FilterMode() != 1 || !DriverPacketizes()) {
        char passAll[1] = {'S'};
        SendDeviceCommand(passAll, 1);
        return;
    }
    // Only an address the client holds: a lost one is the winner's.
    const uint8_t address = J1939Address();
    if (address != 255 && ClaimState() == 3) {
        char claimed[3] = {'T', static_cast<char>(address), 1};
        SendCommand(14, claimed, sizeof claimed, 0);
    }
    // With a conflict the saved filters are not sent to the adapter; the queue's own filters still
    // apply.
    if (ConflictingDevFilter()) return;
    if (FirmwareVersion() >= kUnfilterFirmware) {
        char unfilter[1] = {'U'};
        SendCommand(14, unfilter, 1, 0);
    }
    DMonitor hold(m_RestoreLock);
    m_pFilterRestore = new CFilterRestore(this, m_pFilterRestore);
}

void CRp1210Client::RestoreSavedJ1939Filters()
{
    // Held to the end, this lock keeps the collected node pointers valid: pass and discard, which
    // delete nodes, take it too. Section() can therefore be released during each wait for a reply.
    DMonitor command(m_FilterCommandLock);
    std::vector<CFilterNode*> nodes;
    {
        DMonitor hold(Section());
        for (DListItem* item = m_SavedDevFilters.Next(nullptr); item != nullptr; item = m_SavedDevFilters.Next(item))
            nodes.push_back(static_cast<CFilterNode*>(item));
    }
    // One try per filter; a filter the adapter no longer takes is forgotten.
    for (CFilterNode* node : nodes) {
        bool kept = false;
        {
            ReplyExchange exchange(*this);
            if (SendDeviceCommand(reinterpret_cast<char*>(node->m_pBytes), static_cast<short>(node->m_nLength)) == 0) {
                unsigned char reply[64];
                short replyLength = sizeof reply;
                if (GetCommandResponse(reply, &replyLength, 'P', kFilterReplyMs) == 0 && replyLength == 2 &&
                    reply[1] != 255) {
                    DMonitor hold(Section());
                    // The handle from before is no longer valid for the adapter; a later 'Q' must
                    // name the new one.
                    node->m_nHandle = reply[1];
                    kept = true;
                }
            }
        }
        if (!kept) {
            DMonitor hold(Section());
            m_SavedDevFilters.Remove(node);
            delete node;
        }
    }
}

void CRp1210Client::RestoreISO15765Filters()
{
    // Works on copies, so Section() is not held while sending. Filters go out before flow
    // controls, and a failed send does not stop the rest.
    std::vector<std::vector<uint8_t>> commands = SavedDevFilters();
    for (auto& flow : SavedFlowControls()) commands.push_back(std::move(flow));
    for (auto& command : commands)
        SendDeviceCommand(reinterpret_cast<char*>(command.data()), static_cast<short>(command.size()));
}

// The pointer is taken and cleared under the lock, so two callers cannot delete the same object.
// The delete itself runs after the lock is released, and with nothing to destroy it does nothing.
void CRp1210Client::DestroyFilterRestore()
{
    CFilterRestore* restore;
    {
        DMonitor hold(m_RestoreLock);
        restore = m_pFilterRestore;
        m_pFilterRestore = nullptr;
    }
    delete restore;
}

}  // namespace velko_rp1210
