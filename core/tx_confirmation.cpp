/*
 * Decides whether a long transfer may go out now or must wait for an earlier one of its key, and
 * hands waiting frames back once the key is free. A conflict check either holds a copy of the
 * frame or registers a confirmation, whose thread only times it. A confirm call marks the
 * confirmation and releases a semaphore; a pending check then removes it and returns the first
 * held frame of its key. The releasable checks cover keys freed by a time-out. ISO 15765 and J1939
 * follow the same steps with separate lists and semaphores.
 */
#include "core/tx_confirmation.h"

#include <cstring>
#include <new>

#include "core/device_tx_queue.h"
#include "portability/dmonitor.h"

namespace velko_rp1210 {

// ---------------------------------------------------------------------------
// Nodes

CConfirmNode::CConfirmNode(const char* name, int priority, uint32_t stackSize, uint32_t flags, uint32_t timeoutMs,
                           uint8_t protocol)
    : DThread(name, priority, stackSize, flags),
      m_nProtocol(protocol),
      m_bConfirmed(0),
      m_Event(false, false),
      m_bTimedOut(0),
      m_nTimeout(timeoutMs),
      m_bFinished(false)
{
}

CConfirmNode::~CConfirmNode()
{
    Finish();
}

// Both the derived and the base destructor call this, and the flag makes the second call return at
// once. The signal must come before the wait, or the thread would sleep out its time-out while the
// caller waits for it.
void CConfirmNode::Finish()
{
    if (m_bFinished) {
        return;
    }
    m_bFinished = true;
    m_Event.Signal();
    WaitForThreadDeath(1000);
}

void CConfirmNode::Run()
{
    // A wait result of 1 is the time-out; a wake ends the thread with the flag still clear. The
    // thread takes no scheduler lock, so a node can be deleted, and its thread waited for, while
    // that lock is held.
    if (m_Event.Wait(static_cast<int32_t>(m_nTimeout)) == 1) {
        m_bTimedOut.store(1, std::memory_order_release);
    }
}

C1939ConfirmNode::C1939ConfirmNode(const char* name, int priority, uint32_t stackSize, uint32_t flags,
                                   uint32_t timeoutMs, uint8_t protocol, uint8_t source, uint8_t destination)
    : CConfirmNode(name, priority, stackSize, flags, timeoutMs, protocol), m_nSource(source),
      m_nDestination(destination)
{
    StartTimer();
}

// The thread is collected before this class's part of the object goes, so
// it never runs while the object is half destroyed.
C1939ConfirmNode::~C1939ConfirmNode()
{
    Finish();
}

C15765ConfirmNode::C15765ConfirmNode(const char* name, int priority, uint32_t stackSize, uint32_t flags,
                                     uint32_t timeoutMs, uint8_t protocol, const uint8_t* identifier)
    : CConfirmNode(name, priority, stackSize, flags, timeoutMs, protocol), m_Identifier{}
{
    memcpy(m_Identifier, identifier, sizeof m_Identifier);
    StartTimer();
}

C15765ConfirmNode::~C15765ConfirmNode()
{
    Finish();
}

bool C15765ConfirmNode::Matches(uint8_t protocol, const uint8_t* identifier) const
{
    return m_nProtocol == protocol && memcmp(m_Identifier, identifier, sizeof m_Identifier) == 0;
}

CPendingTransmitNode::CPendingTransmitNode(const MsgInfo* token, const uint8_t* frame, int length)
    : m_nKind(token->nKind),
      m_nClientId(token->clientId),
      m_nProtocol(token->protocol),
      m_nDeviceId(token->deviceId),
      m_nHandle(token->handle),
      m_nStatus(token->nStatus),
      m_Token(*token),
      m_pFrame(nullptr),
      m_nLength(0)
{
    // The length is set only once the copy exists, so m_nLength above 0 means m_pFrame is valid. A
    // null frame, a length outside 1 to kMaxFrameSize or a failed allocation leaves a node with
    // just its token.
    if (frame != nullptr && length > 0 && static_cast<size_t>(length) <= kMaxFrameSize) {
        m_pFrame = new (std::nothrow) uint8_t[length];
        if (m_pFrame != nullptr) {
            memcpy(m_pFrame, frame, static_cast<size_t>(length));
            m_nLength = length;
        }
    }
}

CPendingTransmitNode::~CPendingTransmitNode()
{
    delete[] m_pFrame;
}

bool CPendingTransmitNode::Has15765Key(uint8_t protocol, const uint8_t* identifier) const
{
    // The length test must come first: it rules out a node whose m_pFrame is null and makes bytes
    // 8 to 11 readable.
    return m_nLength >= 12 && m_pFrame[1] == protocol && memcmp(Iso15765KeyIdentifier(m_pFrame), identifier, 4) == 0;
}

bool CPendingTransmitNode::Has1939Key(uint8_t protocol, uint8_t source, uint8_t destination) const
{
    // Needs 13 bytes because the destination is byte 12.
    return m_nLength >= 13 && m_pFrame[1] == protocol && J1939KeySource(m_pFrame) == source &&
           J1939KeyDestination(m_pFrame) == destination;
}

// ---------------------------------------------------------------------------
// The scheduler's lists (all under the scheduler lock)

namespace {

// The cast is unchecked, so Node must be the type this list holds. In a confirmation DListItem is
// the second base class, so the cast may also shift the address.
template <typename Node>
Node* First(DList& list)
{
    DListItem* item = list.Next(nullptr);
    return item != nullptr ? static_cast<Node*>(item) : nullptr;
}

// The node must still be in the list, so a loop that may drop it has to fetch its successor first.
template <typename Node>
Node* After(DList& list, Node* node)
{
    DListItem* item = list.Next(node);
    return item != nullptr ? static_cast<Node*>(item) : nullptr;
}

// Removes node from list and deletes it (a confirmation is woken first by
// its destructor).
template <typename Node>
void Drop(DList& list, Node* node)
{
    list.Remove(node);
    delete node;
}

template <typename Node>
void DropAll(DList& list)
{
    // Starts from the head each round, since Drop has just deleted the node it would otherwise
    // step from.
    while (Node* node = First<Node>(list)) {
        Drop(list, node);
    }
}

template <typename Node>
void PruneTimedOut(DList& list)
{
    for (Node* node = First<Node>(list); node != nullptr;) {
        Node* next = After(list, node);
        if (node->IsTimedOut()) {
            Drop(list, node);
        }
        node = next;
    }
}

// Hands a held transmit's token and frame to the caller and deletes it; its
// length.
short TakeHeld(DList& list, CPendingTransmitNode* held, MsgInfo* token, uint8_t* frame)
{
    *token = held->m_Token;
    short length = static_cast<short>(held->m_nLength);
    // A node without a frame has a null m_pFrame; only its token is handed over and the caller
    // gets 0.
    if (length > 0) {
        memcpy(frame, held->m_pFrame, static_cast<size_t>(length));
    }
    Drop(list, held);
    return length;
}

void Hold(DList& list, const MsgInfo* token, const BufferMsg* frame, int length, bool front)
{
    auto* held = new (std::nothrow) CPendingTransmitNode(token, reinterpret_cast<const uint8_t*>(frame), length);
    if (held == nullptr) {
        return;
    }
    // A restored transmit goes back to the front, so it stays ahead of later held transmits of its
    // key.
    if (front) {
        list.Insert(held, nullptr);
    } else {
        list.AddTail(held);
    }
}

}  // namespace

// Returns true when the frame was kept back and must not be written now, false when the caller may
// write it.
bool CDeviceTxQ::Check15765TxConflict(MsgInfo* token, BufferMsg* frame, int length, int restored)
{
    // The length field counts 3 header bytes before the message, so d is the number of message
    // bytes past the first six. With a length field of 16, d is 7: types 2, 3 and 4 go on to the
    // key check, while other types return false.
    const int d = static_cast<int16_t>(FrameLength(frame)) - 9;
    if (d <= 6) {
        return false;
    }
    const uint8_t type = frame->payload[0];
    const int limit = (type == 2 || type == 3 || type == 4) ? 6 : 7;
    if (d <= limit || length < 12) {
        return false;
    }
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(frame);
    const uint8_t protocol = frame->protocol;
    const uint8_t* identifier = Iso15765KeyIdentifier(bytes);

    DMonitor hold(Section());
    bool conflict = false;
    // A restored transmit skips this scan. The held ones of its key came after it, and would block
    // the very transmit that has to go before them.
    if (!restored) {
        for (auto* held = First<CPendingTransmitNode>(m_15765Held); held != nullptr && !conflict;
             held = After(m_15765Held, held)) {
            conflict = held->Has15765Key(protocol, identifier);
        }
    }
    // The walk continues after a conflict so that the remaining timed-out nodes are removed too. A
    // timed-out node is dropped without being matched, so an expired transfer does not block its
    // key.
    for (auto* node = First<C15765ConfirmNode>(m_15765Confirm); node != nullptr;) {
        auto* next = After(m_15765Confirm, node);
        if (node->IsTimedOut()) {
            Drop(m_15765Confirm, node);
        } else if (!conflict && node->Matches(protocol, identifier)) {
            conflict = true;
        }
        node = next;
    }
    if (conflict) {
        Hold(m_15765Held, token, frame, length, restored != 0);
        return true;
    }
    // Registered before the frame is written, so the adapter's report finds a node to mark. For d
    // = 20 the time-out is (20 / 6 + 1) * 127 = 508 ms. If the allocation fails, the frame goes
    // out without a confirmation and does not block its key.
    auto* node = new (std::nothrow)
        C15765ConfirmNode(nullptr, 99, 8192, 0, Iso15765ConfirmTimeoutMs(d), protocol, identifier);
    if (node != nullptr) {
        m_15765Confirm.AddTail(node);
    }
    return false;
}

// Works as Check15765TxConflict does, keyed by protocol, source and destination. It has no test
// for long messages, because TxProcessProtocol has already turned J1939 data messages of up to 14
// bytes into CAN frames.
bool CDeviceTxQ::Check1939TxConflict(MsgInfo* token, BufferMsg* frame, int length, int restored)
{
    if (length < 13) {
        return false;
    }
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(frame);
    const uint8_t protocol = frame->protocol;
    const uint8_t source = J1939KeySource(bytes);
    const uint8_t destination = J1939KeyDestination(bytes);

    DMonitor hold(Section());
    bool conflict = false;
    if (!restored) {
        for (auto* held = First<CPendingTransmitNode>(m_1939Held); held != nullptr && !conflict;
             held = After(m_1939Held, held)) {
            conflict = held->Has1939Key(protocol, source, destination);
        }
    }
    for (auto* node = First<C1939ConfirmNode>(m_1939Confirm); node != nullptr;) {
        auto* next = After(m_1939Confirm, node);
        if (node->IsTimedOut()) {
            Drop(m_1939Confirm, node);
        } else if (!conflict && node->Matches(protocol, source, destination)) {
            conflict = true;
        }
        node = next;
    }
    if (conflict) {
        Hold(m_1939Held, token, frame, length, restored != 0);
        return true;
    }
    auto* node = new (std::nothrow)
        C1939ConfirmNode(nullptr, 99, 8192, 0, kJ1939ConfirmTimeoutMs, protocol, source, destination);
    if (node != nullptr) {
        m_1939Confirm.AddTail(node);
    }
    return false;
}

// Marks the first matching confirmation and releases one count, which lets Run make one pending
// check. The node stays listed, and its key busy, until that check removes it. A report that
// matches nothing changes nothing.
void CDeviceTxQ::Check15765Confirm(unsigned char protocol, const unsigned char* identifier)
{
    if (identifier == nullptr) {
        return;
    }
    DMonitor hold(Section());
    for (auto* node = First<C15765ConfirmNode>(m_15765Confirm); node != nullptr; node = After(m_15765Confirm, node)) {
        if (node->Matches(protocol, identifier)) {
            node->m_bConfirmed = 1;
            m_15765Semaphore.Release(1);
            return;
        }
    }
}

// The addresses must be in the order of the transmitted frame; a swapped pair does not match.
void CDeviceTxQ::Check1939Confirm(unsigned char protocol, unsigned char source, unsigned char destination)
{
    DMonitor hold(Section());
    for (auto* node = First<C1939ConfirmNode>(m_1939Confirm); node != nullptr; node = After(m_1939Confirm, node)) {
        if (node->Matches(protocol, source, destination)) {
            node->m_bConfirmed = 1;
            m_1939Semaphore.Release(1);
            return;
        }
    }
}

// Returns the length of the held frame copied out, or 0 when no confirmation is marked or no held
// frame has its key. A marked confirmation is removed in both cases.
short CDeviceTxQ::Check15765TxPending(MsgInfo* token, char* frame)
{
    DMonitor hold(Section());
    auto* node = First<C15765ConfirmNode>(m_15765Confirm);
    while (node != nullptr && node->m_bConfirmed == 0) {
        node = After(m_15765Confirm, node);
    }
    if (node == nullptr) {
        return 0;
    }
    node->Wake();
    short result = 0;
    for (auto* held = First<CPendingTransmitNode>(m_15765Held); held != nullptr; held = After(m_15765Held, held)) {
        if (held->Has15765Key(node->m_nProtocol, node->m_Identifier)) {
            result = TakeHeld(m_15765Held, held, token, reinterpret_cast<uint8_t*>(frame));
            break;
        }
    }
    // Dropped only after the search, which reads the key from this node. Further held transmits of
    // the key stay listed.
    Drop(m_15765Confirm, node);
    return result;
}

// Same steps as Check15765TxPending, on the J1939 lists.
short CDeviceTxQ::Check1939TxPending(MsgInfo* token, char* frame)
{
    DMonitor hold(Section());
    auto* node = First<C1939ConfirmNode>(m_1939Confirm);
    while (node != nullptr && node->m_bConfirmed == 0) {
        node = After(m_1939Confirm, node);
    }
    if (node == nullptr) {
        return 0;
    }
    node->Wake();
    short result = 0;
    for (auto* held = First<CPendingTransmitNode>(m_1939Held); held != nullptr; held = After(m_1939Held, held)) {
        if (held->Has1939Key(node->m_nProtocol, node->m_nSource, node->m_nDestination)) {
            result = TakeHeld(m_1939Held, held, token, reinterpret_cast<uint8_t*>(frame));
            break;
        }
    }
    Drop(m_1939Confirm, node);
    return result;
}

// Finds the first held transmit that neither a live confirmation nor an older held transmit of its
// key blocks, and returns its length, or 0 if there is none.
short CDeviceTxQ::TakeReleasable15765(MsgInfo* token, uint8_t* frame)
{
    DMonitor hold(Section());
    PruneTimedOut<C15765ConfirmNode>(m_15765Confirm);
    for (auto* held = First<CPendingTransmitNode>(m_15765Held); held != nullptr; held = After(m_15765Held, held)) {
        // Too short to have a key, so no confirmation or older transmit can block it.
        if (held->m_nLength < 12) {
            return TakeHeld(m_15765Held, held, token, frame);
        }
        const uint8_t protocol = held->m_pFrame[1];
        const uint8_t* identifier = Iso15765KeyIdentifier(held->m_pFrame);
        bool busy = false;
        for (auto* node = First<C15765ConfirmNode>(m_15765Confirm); node != nullptr && !busy;
             node = After(m_15765Confirm, node)) {
            busy = node->Matches(protocol, identifier);
        }
        // Keeps the order within a key without stalling other keys. With A1, B1, A2 held and a
        // transfer of A awaited, B1 is taken; once A is free, A1 goes before A2.
        for (auto* older = First<CPendingTransmitNode>(m_15765Held); older != held && !busy;
             older = After(m_15765Held, older)) {
            busy = older->Has15765Key(protocol, identifier);
        }
        if (!busy) {
            return TakeHeld(m_15765Held, held, token, frame);
        }
    }
    return 0;
}

// The J1939 counterpart of TakeReleasable15765; a key here needs 13 bytes.
short CDeviceTxQ::TakeReleasable1939(MsgInfo* token, uint8_t* frame)
{
    DMonitor hold(Section());
    PruneTimedOut<C1939ConfirmNode>(m_1939Confirm);
    for (auto* held = First<CPendingTransmitNode>(m_1939Held); held != nullptr; held = After(m_1939Held, held)) {
        if (held->m_nLength < 13) {
            return TakeHeld(m_1939Held, held, token, frame);
        }
        const uint8_t protocol = held->m_pFrame[1];
        const uint8_t source = J1939KeySource(held->m_pFrame);
        const uint8_t destination = J1939KeyDestination(held->m_pFrame);
        bool busy = false;
        for (auto* node = First<C1939ConfirmNode>(m_1939Confirm); node != nullptr && !busy;
             node = After(m_1939Confirm, node)) {
            busy = node->Matches(protocol, source, destination);
        }
        for (auto* older = First<CPendingTransmitNode>(m_1939Held); older != held && !busy;
             older = After(m_1939Held, older)) {
            busy = older->Has1939Key(protocol, source, destination);
        }
        if (!busy) {
            return TakeHeld(m_1939Held, held, token, frame);
        }
    }
    return 0;
}

// Dropping a confirmation also waits for its thread, all under the lock. Semaphore counts are not
// reset; a leftover one costs at most an extra pending check.
void CDeviceTxQ::FlushLists()
{
    DMonitor hold(Section());
    DropAll<C15765ConfirmNode>(m_15765Confirm);
    DropAll<CPendingTransmitNode>(m_15765Held);
    DropAll<C1939ConfirmNode>(m_1939Confirm);
    DropAll<CPendingTransmitNode>(m_1939Held);
}

// Includes confirmations that are marked or timed out but not yet removed.
int CDeviceTxQ::ConfirmationCount()
{
    DMonitor hold(Section());
    return m_15765Confirm.m_count + m_1939Confirm.m_count;
}

int CDeviceTxQ::HeldCount()
{
    DMonitor hold(Section());
    return m_15765Held.m_count + m_1939Held.m_count;
}

}  // namespace velko_rp1210
