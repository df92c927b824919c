// The engine's life, its thread, the hand-over of received CAN frames and
// their conversion into J1939 messages, its buffers, and the calls it makes
// into clients.
#include "j1939/j1939_dll.h"

#include <cstring>
#include <new>

#include "core/client_interface.h"
#include "core/connections.h"
#include "core/device.h"
#include "core/device_rx_dispatcher.h"
#include "core/device_tx_queue.h"
#include "portability/dmonitor.h"
#include "portability/sleep_calls.h"
#include "portability/tick_count.h"
#include "rp1210/protocol_table.h"

namespace velko_rp1210 {

using namespace j1939;

void J1939_Msg::Clear()
{
    m_pNext = nullptr;
    m_pPrev = nullptr;
    deadline = 0;
    start = 0;
    timeout = 0;
    size = 0;
    packets = 0;
    nextSequence = 0;
    received = 0;
    lastCtsPacket = 0;
    ctsRepeated = 0;
    packetsPerCts = 0;
    announced = 0;
    memset(message, 0, sizeof message);
}

// Gives null when memory runs out, since the allocation does not throw.
IJ1939Engine* MakeJ1939Engine(CDevice& device, RP1210_PROTOCOL can, RP1210_PROTOCOL j1939)
{
    return new (std::nothrow) J1939DLL(device, can, j1939);
}

J1939DLL::J1939DLL(CDevice& device, RP1210_PROTOCOL can, RP1210_PROTOCOL j1939)
    : DThread("tJ1939_DLL", 98, 16384, 0),
      m_device(device),
      m_nCanProtocol(can),
      m_nJ1939Protocol(j1939),
      m_nQueue(MsgQIndex(j1939)),
      m_RxGuard(true, true),
      m_WakeEvent(true, true),
      m_Slots{},
      m_Claimed{},
      m_Generation{},
      m_Calls{},
      m_nCallHead(0),
      m_nCallCount(0),
      m_nCallSequence(0),
      m_nCallsMade(0),
      m_bStop(1),
      m_RxMessage{}
{
    // Zeroed slots would read as holding address 0, a valid unicast address, and a first claim
    // would then abort the transfers of that address. The global address marks a slot as empty.
    for (ClaimSlot& slot : m_Slots) {
        slot.address = kGlobalAddress;
    }
}

J1939DLL::~J1939DLL()
{
    Kill();
}

// A failed allocation here is tolerated: the spare list just starts shorter, and GetFreeNode falls
// back to the heap.
short J1939DLL::Init()
{
    for (int i = 0; i < kInitialBuffers; ++i) {
        if (J1939_Msg* node = new (std::nothrow) J1939_Msg) {
            node->Clear();
            DMonitor hold(m_FreeLock);
            m_Free.AddTail(node);
        }
    }
    {
        DMonitor hold(Section());
        for (ClaimSlot& slot : m_Slots) {
            slot = ClaimSlot{};
            slot.address = kGlobalAddress;
        }
        UpdateClaimedLocked();
    }
    // Cleared before the thread starts, because Run leaves its loop as soon as it sees the flag
    // set.
    m_bStop.store(0, std::memory_order_release);
    Start();
    return 0;
}

void J1939DLL::Kill()
{
    // Set under every lock, so no entry point is inside its locked part
    // when the buffers go, and none enters it afterwards.
    const bool guarded = m_RxGuard.Wait(5000) == 0;
    {
        DMonitor engine(Section());
        DMonitor tx(m_TxLock);
        DMonitor free(m_FreeLock);
        DMonitor calls(m_CallLock);
        m_bStop.store(1, std::memory_order_release);
    }
    // Given back only if it was really taken; a signal after a timed-out wait would let a second
    // holder in beside the present one.
    if (guarded) {
        m_RxGuard.Signal();
    }
    // Ends the wait Run may be in, so the thread sees the stop flag without sleeping out its time.
    m_WakeEvent.Signal();
    WaitForThreadDeath(5000);

    {
        DMonitor hold(m_FreeLock);
        FreeList(m_Free);
    }
    if (m_RxGuard.Wait(5000) == 0) {
        FreeList(m_Receive);
        m_RxGuard.Signal();
    }
    {
        DMonitor hold(m_TxLock);
        FreeList(m_Active);
        FreeList(m_Queued);
    }
    {
        DMonitor hold(Section());
        for (ClaimSlot& slot : m_Slots) {
            slot = ClaimSlot{};
            slot.address = kGlobalAddress;
        }
        UpdateClaimedLocked();
    }
    // Calls still queued are dropped unmade. The head may stay where it is, as new entries are
    // placed relative to it.
    DMonitor hold(m_CallLock);
    m_nCallCount = 0;
}

// The caller holds the lock that guards the list.
void J1939DLL::FreeList(DList& list)
{
    while (DListItem* item = list.Remove(nullptr)) {
        delete static_cast<J1939_Msg*>(item);
    }
}

// Each round makes two transmit passes, then checks the receive and claim timers once. With waits
// of at most 50 ms, a 250 ms claim may be confirmed some 100 ms late.
void J1939DLL::Run()
{
    m_device.EnterOwnThread();
    while (!Stopped()) {
        for (int pass = 0; pass < 2 && !Stopped(); ++pass) {
            const int32_t wait = TransmitPass();
            MakeClientCalls();
            m_WakeEvent.Wait(wait);
        }
        if (Stopped()) {
            break;
        }
        // Only tried: if the receive thread is busy with a transfer, expiry is left to the next
        // round.
        if (m_RxGuard.Wait(0) == 0) {
            ExpireReceives(GetTickCount());
            m_RxGuard.Signal();
        }
        CheckClaimTimeouts();
        // Delivers the claim results just queued in this round, ahead of the next transmit pass.
        MakeClientCalls();
    }
}

// ---------------------------------------------------------------------------
// Received frames

short J1939DLL::PutCanMsg(BufferMsg* frame)
{
    RxCanFrame can;
    if (frame == nullptr || Stopped() || !ReadRxCanFrame(reinterpret_cast<const uint8_t*>(frame), &can)) {
        return 0;
    }
    // Confirmations, frames of the other data page and channels in another transport mode skip the
    // protocol handling and are only converted and delivered.
    if (!can.IsConfirmation() && can.DataPage() == 0 && m_device.J1939TpMode(m_nJ1939Protocol) == 1) {
        switch (can.Pf()) {
        case kPfRequest:
            if (!HandleRequest(can)) {
                return 0;
            }
            break;
        case kPfTransportData:
        case kPfTransportControl: {
            if (m_RxGuard.Wait(-1) != 0) {
                return 0;
            }
            // -1 lets the frame go on to conversion as an ordinary message; 0 means the transport
            // protocol has used it up.
            short consumed = -1;
            if (!Stopped()) {
                consumed = can.Pf() == kPfTransportData ? ProcessDT(can) : ProcessCM(can);
            }
            m_RxGuard.Signal();
            if (consumed == 0 || Stopped()) {
                return 0;
            }
            break;
        }
        case kPfAddressClaim:
            // The result is not looked at: clients receive the claim frame too, however a contest
            // ended.
            HandleAddressClaim(can);
            break;
        default:
            break;
        }
    }
    // The shared buffer needs no lock because only the receive thread converts into it.
    const size_t size = ConvertCanToJ1939(can, static_cast<uint8_t>(m_nJ1939Protocol), m_RxMessage,
                                          sizeof m_RxMessage);
    if (size == 0) {
        return -1;
    }
    Deliver(m_RxMessage, size);
    return 0;
}

void J1939DLL::Deliver(const uint8_t* message, size_t size)
{
    if (CDeviceRxQ* rx = m_device.RxQ()) {
        rx->PutMessage(kRxDeviceFrame, message, static_cast<unsigned short>(size));
    }
}

// Callers holding an engine lock pass a wait of 0; ProtectAddress can afford to wait because it
// sends after leaving the lock.
bool J1939DLL::SendFrame(const uint8_t* frame, int32_t waitMs)
{
    CDeviceTxQ* tx = m_device.TxQ();
    if (tx == nullptr) {
        return false;
    }
    return tx->SendJ1939Msg(reinterpret_cast<BufferMsg*>(const_cast<uint8_t*>(frame)), m_nQueue, waitMs) == 0;
}

// ---------------------------------------------------------------------------
// Buffers

J1939_Msg* J1939DLL::GetFreeNode()
{
    J1939_Msg* node;
    {
        DMonitor hold(m_FreeLock);
        node = static_cast<J1939_Msg*>(m_Free.Remove(nullptr));
    }
    if (node == nullptr) {
        node = new (std::nothrow) J1939_Msg;
    }
    if (node != nullptr) {
        // Cleared outside the lock, as the node is already off the list and belongs to this caller
        // alone.
        node->Clear();
    }
    return node;
}

// The node must already be unlinked from its transfer list, since it has one pair of links. Spare
// nodes go back to the heap in Kill.
void J1939DLL::FreeNode(J1939_Msg* node)
{
    if (node == nullptr) {
        return;
    }
    DMonitor hold(m_FreeLock);
    m_Free.AddTail(node);
}

// ---------------------------------------------------------------------------
// Calls into clients

uint32_t J1939DLL::QueueClientCall(ClientCall call)
{
    // Stays 0 when the ring is full and the call is not queued; WaitForRelease takes 0 as nothing
    // to wait for.
    uint32_t sequence = 0;
    {
        DMonitor hold(m_CallLock);
        if (m_nCallCount < static_cast<uint32_t>(kClientCallRing)) {
            call.sequence = ++m_nCallSequence;
            if (call.kind != ClientCall::kNotify) {
                call.generation = m_Generation[call.clientId & 0x7F].load(std::memory_order_acquire);
            }
            // The index wraps: with head 1020 and 10 calls queued, the new one goes to 1030 % 1024
            // = 6.
            m_Calls[(m_nCallHead + m_nCallCount) % kClientCallRing] = call;
            ++m_nCallCount;
            sequence = call.sequence;
        }
    }
    Wake();
    return sequence;
}

// Queued calls stay in the ring but no longer match: a result queued in generation 5 is skipped
// once a release has raised it to 6. It must therefore run before the new claim's own calls are
// queued.
void J1939DLL::StartClaimGeneration(int clientId)
{
    m_Generation[clientId].fetch_add(1, std::memory_order_acq_rel);
}

void J1939DLL::MakeClientCalls()
{
    for (;;) {
        DMonitor claims(m_ClaimCallLock);
        ClientCall call;
        {
            DMonitor hold(m_CallLock);
            if (m_nCallCount == 0 || Stopped()) {
                return;
            }
            call = m_Calls[m_nCallHead];
            m_nCallHead = (m_nCallHead + 1) % kClientCallRing;
            --m_nCallCount;
        }
        // A claim result of an earlier claim of the client is not made: the
        // client has claimed or released again since.
        const bool current = call.kind == ClientCall::kNotify ||
                             call.generation == m_Generation[call.clientId & 0x7F].load(std::memory_order_acquire);
        if (current) {
            if (CClient* client = g_Connections.GetClient(call.clientId)) {
                switch (call.kind) {
                case ClientCall::kSetAddress:
                    client->SetJ1939Address(call.address, call.state);
                    break;
                case ClientCall::kAddressCommand: {
                    char command[3] = {'T', static_cast<char>(call.address), static_cast<char>(call.value)};
                    client->SendCommand(14, command, 3, 0);
                    break;
                }
                case ClientCall::kNotify:
                    client->Notify(call.value, call.state);
                    break;
                }
                client->Release();
            }
        }
        m_nCallsMade.store(call.sequence, std::memory_order_release);
    }
}

void J1939DLL::WaitForRelease(int clientId, uint32_t sequence)
{
    const uint32_t begin = GetTickCount();
    for (;;) {
        // The signed difference survives wrap-around: 5 made against sequence 7 gives -2, not yet;
        // 2 made against 0xFFFFFFFE gives 4, done.
        bool done = sequence == 0 ||
                    static_cast<int32_t>(m_nCallsMade.load(std::memory_order_acquire) - sequence) >= 0;
        // The ring is looked at only after the call was made; before that it could be empty simply
        // because the command is not in it yet.
        if (done) {
            CClient* client = g_Connections.GetClient(static_cast<short>(clientId));
            if (client != nullptr) {
                RING_ID ring = client->TxRing();
                done = ring == nullptr || RingIsEmpty(ring);
                client->Release();
            }
        }
        if (done || Stopped() || TickDifference(GetTickCount(), begin) >= static_cast<DWORD>(kReleaseDrainMs)) {
            return;
        }
        Sleep(10);
    }
}

// ---------------------------------------------------------------------------
// For tests

uint8_t J1939DLL::SlotState(int clientId)
{
    DMonitor hold(Section());
    // An ID out of range reads like an empty slot, here and in SlotAddress.
    return clientId >= 0 && clientId < kClaimSlots ? m_Slots[clientId].state : 0;
}

uint8_t J1939DLL::SlotAddress(int clientId)
{
    DMonitor hold(Section());
    return clientId >= 0 && clientId < kClaimSlots ? m_Slots[clientId].address : kGlobalAddress;
}

// -1 means the guard was not obtained within a second, as distinct from 0 for an empty list.
int J1939DLL::ReceiveTransfers()
{
    if (m_RxGuard.Wait(1000) != 0) {
        return -1;
    }
    const int count = m_Receive.m_count;
    m_RxGuard.Signal();
    return count;
}

int J1939DLL::TransmitTransfers()
{
    // One lock covers both lists, so a transfer moving from queued to active is not missed or
    // counted twice.
    DMonitor hold(m_TxLock);
    return m_Active.m_count + m_Queued.m_count;
}

}  // namespace velko_rp1210
