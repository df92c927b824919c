// Address claim and defence for the clients of the channel (J1939-81): a
// claim of an address, its 250 ms claiming time, contests by NAME with other
// nodes, the cannot-claim message of a lost contest, answers to requests for
// the address claim, and the release of an address.
#include <cstring>

#include "core/client_interface.h"
#include "core/connections.h"
#include "j1939/j1939_dll.h"
#include "portability/dmonitor.h"
#include "portability/tick_count.h"
#include "rp1210/result_codes.h"

namespace velko_rp1210 {

using namespace j1939;

namespace {

constexpr uint8_t kClaimPriority = 6;
// A claim sent on a client's thread waits this long at most for room in the
// transport queue; the engine's own threads never wait.
constexpr int32_t kCallerWaitMs = 500;

}  // namespace

void J1939DLL::SendAddressClaim(int slot, uint8_t address, const uint8_t* name, int32_t waitMs)
{
    uint8_t frame[kEngineFrameSize];
    WriteEngineFrame(frame, static_cast<uint8_t>(m_nCanProtocol), 0xFF, static_cast<uint8_t>(slot), 0xFF,
                     kClaimPriority, kPfAddressClaim, kGlobalAddress, address, name);
    SendFrame(frame, waitMs);
}

void J1939DLL::UpdateClaimedLocked()
{
    uint32_t claimed[8] = {};
    for (const ClaimSlot& slot : m_Slots) {
        if (slot.state == kStateClaimed) {
            claimed[slot.address >> 5] |= 1u << (slot.address & 31);
        }
    }
    for (int i = 0; i < 8; ++i) {
        m_Claimed[i].store(claimed[i], std::memory_order_release);
    }
}

int J1939DLL::ClaimedAddress(unsigned char address) const
{
    return (m_Claimed[address >> 5].load(std::memory_order_acquire) >> (address & 31)) & 1u;
}

short J1939DLL::ProtectAddress(short clientId, unsigned char address, unsigned char* name, short code)
{
    if (clientId < 0 || clientId >= kClaimSlots) {
        return kErrInvalidClientId;
    }
    if (address > kMaxUnicastAddress) {
        return ReleaseAddress(clientId, code);
    }
    uint8_t nameBytes[8] = {};
    if (name != nullptr) {
        memcpy(nameBytes, name, sizeof nameBytes);
    }
    {
        // No outcome of an earlier claim of the client is made from here on,
        // and none of this one before the client has begun to wait for it.
        DMonitor calls(m_ClaimCallLock);
        {
            DMonitor hold(Section());
            if (Stopped()) {
                return kErrHardwareNotResponding;
            }
            StartClaimGeneration(clientId);
            ClaimSlot& slot = m_Slots[clientId];
            if (slot.address <= kMaxUnicastAddress && slot.address != address) {
                AbortSessions(slot.address, code);
                // The adapter was told the old address is ours: it is not
                // any more.
                if (slot.state == kStateClaimed || slot.state == kStateDefended) {
                    ClientCall call{};
                    call.clientId = static_cast<uint8_t>(clientId);
                    call.kind = ClientCall::kAddressCommand;
                    call.address = slot.address;
                    call.value = 0;
                    QueueClientCall(call);
                }
            }
            const uint32_t now = GetTickCount();
            slot.deadline = now + kClaimTimeMs;
            slot.start = now;
            slot.timeout = kClaimTimeMs;
            memcpy(slot.name, nameBytes, sizeof slot.name);
            slot.state = kStateClaiming;
            slot.address = address;
            UpdateClaimedLocked();
        }
        if (CClient* client = g_Connections.GetClient(clientId)) {
            client->ClaimStarted();
            client->Release();
        }
    }
    SendAddressClaim(clientId, address, nameBytes, kCallerWaitMs);
    return 0;
}

// The adapter is told before the client is: the 'T' command and then the
// client's new state are made by the engine's thread, and the caller waits
// (without any engine lock, at most 3000 ms) until the command has left the
// client's transmit ring, so that a disconnecting client's command still
// reaches the adapter.
short J1939DLL::ReleaseAddress(int clientId, short code)
{
    uint8_t address;
    uint32_t command = 0;
    {
        DMonitor calls(m_ClaimCallLock);
        DMonitor hold(Section());
        if (Stopped()) {
            return 0;
        }
        StartClaimGeneration(clientId);
        ClaimSlot& slot = m_Slots[clientId];
        address = slot.address;
        if (address <= kMaxUnicastAddress) {
            AbortSessions(address, code);
        }
        slot = ClaimSlot{};
        slot.address = kGlobalAddress;
        UpdateClaimedLocked();
        ClientCall call{};
        call.clientId = static_cast<uint8_t>(clientId);
        if (address <= kMaxUnicastAddress) {
            call.kind = ClientCall::kAddressCommand;
            call.address = address;
            call.value = 0;
            command = QueueClientCall(call);
        }
        call.kind = ClientCall::kSetAddress;
        call.address = kGlobalAddress;
        call.state = kStateNone;
        QueueClientCall(call);
    }
    if (address <= kMaxUnicastAddress) {
        WaitForRelease(clientId, command);
    }
    return 0;
}

bool J1939DLL::HeldByAnotherSlotLocked(int slot, uint8_t address) const
{
    for (int i = 0; i < kClaimSlots; ++i) {
        const ClaimSlot& other = m_Slots[i];
        if (i != slot && other.address == address &&
            (other.state == kStateClaimed || other.state == kStateDefended)) {
            return true;
        }
    }
    return false;
}

void J1939DLL::LoseSlotLocked(int slot, uint8_t address)
{
    ClaimSlot& s = m_Slots[slot];
    SendAddressClaim(slot, kNullAddress, s.name, 0);
    s.state = kStateLost;
    s.address = address;
    AbortSessions(address, kErrAddressLost);
    ClientCall call{};
    call.clientId = static_cast<uint8_t>(slot);
    call.kind = ClientCall::kSetAddress;
    call.address = address;
    call.state = kStateLost;
    QueueClientCall(call);
    // Lost to another client of the channel that holds the address: the
    // adapter goes on answering for it.
    if (!HeldByAnotherSlotLocked(slot, address)) {
        call.kind = ClientCall::kAddressCommand;
        call.value = 0;
        QueueClientCall(call);
    }
}

bool J1939DLL::HandleAddressClaim(const RxCanFrame& frame)
{
    const uint8_t source = frame.Source();
    if (frame.DataLength() != 8 || source > kMaxUnicastAddress) {
        return true;
    }
    const uint8_t* name = frame.Data();
    DMonitor hold(Section());
    if (Stopped()) {
        return true;
    }
    // The echo of a claim the engine sent for one of the clients, or the
    // claim of another node.
    const int claimer = frame.ClientId() < kClaimSlots ? frame.ClientId() : -1;
    if (claimer >= 0) {
        ClaimSlot& own = m_Slots[claimer];
        if (own.state == kStateDefended) {
            own.state = kStateClaimed;
            own.address = source;
        }
    }
    // Every other slot on that address contests it by NAME, the lower NAME
    // winning: against another node, or against another client of the
    // channel, whose claim is seen here as its echo.
    for (int i = 0; i < kClaimSlots; ++i) {
        ClaimSlot& slot = m_Slots[i];
        if (i == claimer || slot.address != source) {
            continue;
        }
        const bool active =
            slot.state == kStateClaiming || slot.state == kStateClaimed || slot.state == kStateDefended;
        if (!active) {
            continue;
        }
        if (CompareNames(name, slot.name) > 0) {
            // Won: the claim goes out again at once, so the other side
            // sees it and gives the address up; a claiming slot keeps its
            // claiming time.
            SendAddressClaim(i, source, slot.name, 0);
            if (slot.state != kStateClaiming) {
                slot.state = kStateDefended;
            }
        } else {
            LoseSlotLocked(i, source);
        }
    }
    UpdateClaimedLocked();
    return true;
}

bool J1939DLL::HandleRequest(const RxCanFrame& frame)
{
    if (frame.DataLength() < 3) {
        return false;
    }
    if (ReadPgn(frame.Data()) != kPgnAddressClaim) {
        return true;
    }
    const uint8_t destination = frame.Ps();
    const bool global = destination >= kNullAddress;
    if (!global && !ClaimedAddress(destination)) {
        return true;
    }
    DMonitor hold(Section());
    if (Stopped()) {
        return true;
    }
    for (int i = 0; i < kClaimSlots; ++i) {
        const ClaimSlot& slot = m_Slots[i];
        const bool answers = slot.state == kStateClaiming || slot.state == kStateClaimed ||
                             slot.state == kStateDefended || slot.state == kStateLost;
        if (answers && (global || slot.address == destination)) {
            SendAddressClaim(i, slot.state == kStateLost ? kNullAddress : slot.address, slot.name, 0);
        }
    }
    return true;
}

void J1939DLL::CheckClaimTimeouts()
{
    const uint32_t now = GetTickCount();
    DMonitor hold(Section());
    if (Stopped()) {
        return;
    }
    bool changed = false;
    for (int i = 0; i < kClaimSlots; ++i) {
        ClaimSlot& slot = m_Slots[i];
        if (slot.state != kStateClaiming || static_cast<int32_t>(TickDifference(now, slot.start)) < slot.timeout) {
            continue;
        }
        slot.state = kStateClaimed;
        changed = true;
        ClientCall call{};
        call.clientId = static_cast<uint8_t>(i);
        call.kind = ClientCall::kSetAddress;
        call.address = slot.address;
        call.state = kStateClaimed;
        QueueClientCall(call);
        call.kind = ClientCall::kAddressCommand;
        call.value = 1;
        QueueClientCall(call);
    }
    if (changed) {
        UpdateClaimedLocked();
    }
}

}  // namespace velko_rp1210
