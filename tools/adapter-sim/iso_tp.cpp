/*
 * Carries messages of up to 4095 bytes over 8-byte CAN frames in the ISO-TP manner, for one node
 * on one channel. Send queues a message under its identifier, and the front of that queue goes
 * through StartNext, OnFlowControl and SendConsecutive until FinishTx removes it and starts the
 * next. OnFrame is the entry for bus frames: flow control resumes a waiting sender, other frames
 * build up a reception that the hooks accept and receive. Timers end a transfer whose other side
 * falls silent.
 */
#include "iso_tp.h"

#include <algorithm>

namespace velko_sim {

IsoTpEndpoint::IsoTpEndpoint(SimContext& ctx, int channel, int nodeId, Hooks hooks)
    : m_ctx(ctx), m_channel(channel), m_nodeId(nodeId), m_hooks(std::move(hooks)) {}

IsoTpEndpoint::~IsoTpEndpoint() = default;

// Gives the identifier the other side answers on: 0x7E0 pairs with 0x7E8, and 0x18DA00F9 with
// 0x18DAF900 by swapping the low two bytes. Other 11-bit identifiers come back unchanged.
CanFrame IsoTpEndpoint::Partner(const CanFrame& id) {
    CanFrame p = id;
    if (!id.extended) {
        if (id.id >= 0x7E8 && id.id <= 0x7EF) p.id = id.id - 8;
        else if (id.id >= 0x7E0 && id.id <= 0x7E7) p.id = id.id + 8;
        return p;
    }
    const uint32_t hi = id.id & 0x1FFF0000u;
    p.id = hi | ((id.id & 0xFF) << 8) | ((id.id >> 8) & 0xFF);
    return p;
}

void IsoTpEndpoint::Put(const CanFrame& id, const Bytes& bytes) {
    Bytes padded = bytes;
    while (padded.size() < 8) padded.push_back(kPadding);
    m_ctx.PutOnBus(m_channel, CanFrame::Make(id.id, id.extended, padded), m_nodeId);
}

void IsoTpEndpoint::Send(const CanFrame& id, const Bytes& data) {
    // The length field of a first frame has 12 bits, hence 4095. A message outside the range is
    // dropped without a call to the sent hook.
    if (data.empty() || data.size() > 4095) return;
    std::unique_ptr<Tx>& slot = m_tx[Key(id)];
    if (!slot) {
        slot = std::make_unique<Tx>(m_ctx);
        slot->id = id;
    }
    slot->queue.push_back(data);
    // A longer queue means that a message is already under way, and FinishTx will get to this one.
    if (slot->queue.size() == 1) StartNext(*slot);
}

void IsoTpEndpoint::StartNext(Tx& tx) {
    if (tx.queue.empty()) return;
    const Bytes& msg = tx.queue.front();
    if (msg.size() <= 7) {
        Bytes sf{static_cast<uint8_t>(msg.size())};
        sf.insert(sf.end(), msg.begin(), msg.end());
        Put(tx.id, sf);
        FinishTx(tx, true);
        return;
    }
    // A message of 20 bytes starts with 10 14 and its first 6 bytes; the other 14 wait for flow
    // control.
    Bytes ff{static_cast<uint8_t>(0x10 | ((msg.size() >> 8) & 0x0F)), static_cast<uint8_t>(msg.size() & 0xFF)};
    ff.insert(ff.end(), msg.begin(), msg.begin() + 6);
    tx.offset = 6;
    tx.sequence = 1;
    tx.waitingForFlow = true;
    Put(tx.id, ff);
    tx.timer.Arm(kFlowControlTimeoutMs, [this, &tx] {
        // FinishTx starts the next message only at offset 0, so an aborted transfer has to reset
        // it first.
        tx.offset = 0;
        FinishTx(tx, false);
    });
}

void IsoTpEndpoint::FinishTx(Tx& tx, bool ok) {
    tx.timer.Stop();
    tx.waitingForFlow = false;
    const CanFrame id = tx.id;
    size_t length = 0;
    if (!tx.queue.empty()) {
        length = tx.queue.front().size();
        tx.queue.pop_front();
    }
    // A Send from inside the hook starts at once if the queue was empty. The offset and waiting
    // checks that follow keep such a message from being started twice.
    if (m_hooks.sent) m_hooks.sent(id, length, ok);
    // The hook may have queued more on this identifier; the session object
    // stays in the map, so tx is still valid here.
    if (!tx.queue.empty() && !tx.waitingForFlow && tx.offset == 0) StartNext(tx);
}

void IsoTpEndpoint::OnFlowControl(Tx& tx, const CanFrame& frame) {
    if (!tx.waitingForFlow || frame.length < 3) return;
    const uint8_t status = frame.data[0] & 0x0F;
    // A wait answer restarts the timeout and keeps the message; a receiver that repeats it in time
    // can hold the sender indefinitely.
    if (status == 1) {  // wait
        tx.timer.Arm(kFlowControlTimeoutMs, [this, &tx] {
            tx.offset = 0;
            FinishTx(tx, false);
        });
        return;
    }
    if (status != 0) {  // overflow or invalid
        tx.offset = 0;
        FinishTx(tx, false);
        return;
    }
    tx.timer.Stop();
    tx.waitingForFlow = false;
    tx.blockSize = frame.data[1];
    tx.blockLeft = tx.blockSize;
    const uint8_t st = frame.data[2];
    // Values up to 0x7F are milliseconds, so 0x14 gives a 20 ms gap; higher values are sent
    // without a gap.
    tx.gapMs = st <= 0x7F ? st : 0;
    SendConsecutive(tx);
}

// Runs until the message ends, a block is used up or a gap is due; in the last two cases flow
// control or the timer brings it back, with the position kept in tx. After the first frame of a
// 20-byte message it sends frames starting 21 and 22, and the number wraps from 15 to 0.
void IsoTpEndpoint::SendConsecutive(Tx& tx) {
    const Bytes& msg = tx.queue.front();
    for (;;) {
        Bytes cf{static_cast<uint8_t>(0x20 | (tx.sequence & 0x0F))};
        const size_t n = std::min<size_t>(7, msg.size() - tx.offset);
        cf.insert(cf.end(), msg.begin() + static_cast<long>(tx.offset), msg.begin() + static_cast<long>(tx.offset + n));
        Put(tx.id, cf);
        tx.offset += n;
        tx.sequence = static_cast<uint8_t>((tx.sequence + 1) & 0x0F);
        // Tested before the block count, so no flow control is awaited after the last frame. The
        // return is needed because FinishTx pops the message that msg refers to.
        if (tx.offset >= msg.size()) {
            tx.offset = 0;
            FinishTx(tx, true);
            return;
        }
        // A block size of 0 means that the rest goes out without further flow control.
        if (tx.blockSize != 0 && --tx.blockLeft == 0) {
            tx.waitingForFlow = true;
            tx.timer.Arm(kFlowControlTimeoutMs, [this, &tx] {
                tx.offset = 0;
                FinishTx(tx, false);
            });
            return;
        }
        if (tx.gapMs != 0) {
            tx.timer.Arm(tx.gapMs, [this, &tx] { SendConsecutive(tx); });
            return;
        }
    }
}

void IsoTpEndpoint::SendFlowControl(const Rx& rx) {
    Put(rx.fcId, Bytes{0x30, rx.flow.blockSize, rx.flow.stMin});
}

void IsoTpEndpoint::OnFrame(const CanFrame& frame) {
    if (frame.length == 0) return;
    const uint8_t pci = frame.data[0] >> 4;
    if (pci == 3) {
        for (auto& entry : m_tx) {
            Tx& tx = *entry.second;
            // Flow control that no sender is waiting for is ignored.
            if (tx.queue.empty() || !tx.waitingForFlow) continue;
            const CanFrame src = m_hooks.flowControlSource ? m_hooks.flowControlSource(tx.id) : Partner(tx.id);
            if (src.id == frame.id && src.extended == frame.extended) {
                OnFlowControl(tx, frame);
                return;
            }
        }
        return;
    }
    if (pci > 2) return;
    CanFrame fcId = Partner(frame);
    IsoTpFlow flow;
    // The hook decides whether a frame is for this endpoint and may replace the answering
    // identifier and the flow values. Without a hook nothing is received.
    if (!m_hooks.accept || !m_hooks.accept(frame, &fcId, &flow)) return;
    const CanFrame id = CanFrame::Make(frame.id, frame.extended, {});
    if (pci == 0) {
        const uint8_t n = frame.data[0] & 0x0F;
        if (n == 0 || n > frame.length - 1) return;
        // A single frame abandons an unfinished reception on the same identifier.
        m_rx.erase(Key(frame));
        if (m_hooks.deliver) m_hooks.deliver(id, Bytes(frame.data.begin() + 1, frame.data.begin() + 1 + n));
        return;
    }
    if (pci == 1) {
        if (frame.length < 8) return;
        const uint16_t total = static_cast<uint16_t>(((frame.data[0] & 0x0F) << 8) | frame.data[1]);
        // Anything under 8 bytes fits a single frame and is not accepted as a first frame.
        if (total < 8) return;
        std::unique_ptr<Rx>& slot = m_rx[Key(frame)];
        // A new first frame replaces a reception still in progress, which is lost without notice
        // to the hooks.
        slot = std::make_unique<Rx>(m_ctx);
        Rx& rx = *slot;
        rx.id = id;
        rx.expected = total;
        rx.data.assign(frame.data.begin() + 2, frame.data.begin() + 8);
        rx.sequence = 1;
        rx.fcId = fcId;
        rx.flow = flow;
        rx.blockLeft = flow.blockSize;
        if (m_hooks.firstFrame) m_hooks.firstFrame(id, total);
        SendFlowControl(rx);
        const uint32_t key = Key(frame);
        // Captures the key instead of the session, which the callback looks up and erases.
        rx.timer.Arm(kConsecutiveTimeoutMs, [this, key] { m_rx.erase(key); });
        return;
    }
    // Consecutive frame.
    auto it = m_rx.find(Key(frame));
    if (it == m_rx.end()) return;
    Rx& rx = *it->second;
    if ((frame.data[0] & 0x0F) != rx.sequence) {
        m_rx.erase(it);  // sequence error: the message is lost
        return;
    }
    // Cuts off the padding: of 10 expected bytes 6 came in the first frame, so 4 of the 7 here are
    // taken.
    const size_t n = std::min<size_t>(frame.length - 1u, rx.expected - rx.data.size());
    rx.data.insert(rx.data.end(), frame.data.begin() + 1, frame.data.begin() + 1 + static_cast<long>(n));
    rx.sequence = static_cast<uint8_t>((rx.sequence + 1) & 0x0F);
    if (rx.data.size() >= rx.expected) {
        // The data is moved out and the session erased before the hook runs, so the hook finds no
        // reception left on this identifier. rx must not be used after the erase.
        const Bytes data = std::move(rx.data);
        m_rx.erase(it);
        if (m_hooks.deliver) m_hooks.deliver(id, data);
        return;
    }
    // Every full block is answered with another flow control, but not after the last frame, since
    // completion has already returned.
    if (rx.flow.blockSize != 0 && --rx.blockLeft == 0) {
        rx.blockLeft = rx.flow.blockSize;
        SendFlowControl(rx);
    }
    const uint32_t key = Key(frame);
    rx.timer.Arm(kConsecutiveTimeoutMs, [this, key] { m_rx.erase(key); });
}

}  // namespace velko_sim
