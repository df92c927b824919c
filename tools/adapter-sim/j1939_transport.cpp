/*
 * Carries messages of 9 to 1785 bytes in both directions at once, with one state record per source
 * and destination pair in m_tx and m_rx. Send queues a message and StartNext announces it; then
 * the timer paces BAM packets, or CTS frames passed to OnFrame open windows for SendWindow, and
 * EndTx reports the result and starts the next in the queue. On the receiving side OnFrame opens a
 * record on RTS or BAM, collects packets in order and delivers the finished message. Timers hold
 * the key and not a reference, and look the record up when they fire.
 */
#include "j1939_transport.h"

#include <algorithm>

namespace velko_sim {

J1939Transport::J1939Transport(SimContext& ctx, int channel, int nodeId, Hooks hooks, J1939TransportTiming timing)
    : m_ctx(ctx), m_channel(channel), m_nodeId(nodeId), m_hooks(std::move(hooks)), m_timing(timing) {}

J1939Transport::~J1939Transport() = default;

Bytes J1939Transport::PgnBytes(uint32_t pgn) {
    return Bytes{static_cast<uint8_t>(pgn & 0xFF), static_cast<uint8_t>((pgn >> 8) & 0xFF),
                 static_cast<uint8_t>((pgn >> 16) & 0x03)};
}

uint32_t J1939Transport::PgnOf(const CanFrame& f, int offset) {
    return static_cast<uint32_t>(f.data[offset]) | (static_cast<uint32_t>(f.data[offset + 1]) << 8) |
           (static_cast<uint32_t>(f.data[offset + 2] & 0x03) << 16);
}

void J1939Transport::Put(uint8_t priority, uint32_t pgn, uint8_t destination, uint8_t source, const Bytes& data) {
    m_ctx.PutOnBus(m_channel, J1939Frame(priority, pgn, destination, source, data), m_nodeId);
}

void J1939Transport::Send(const J1939Message& message) {
    // Other sizes are dropped without a call to the sent hook.
    if (message.data.size() < 9 || message.data.size() > 1785) return;
    J1939Message m = message;
    const uint16_t key = Key(m.source, m.destination);
    std::unique_ptr<Tx>& slot = m_tx[key];
    if (!slot) slot = std::make_unique<Tx>(m_ctx);
    slot->queue.push_back(std::move(m));
    // With a transfer under way on this pair the message waits; EndTx starts it later.
    if (!slot->active) StartNext(key);
}

void J1939Transport::StartNext(uint16_t key) {
    Tx& tx = *m_tx[key];
    const J1939Message& m = tx.queue.front();
    tx.active = true;
    // Rounds up: 20 bytes give 26 / 7 = 3 packets.
    tx.packets = static_cast<uint8_t>((m.data.size() + 6) / 7);
    tx.next = 1;
    const uint16_t size = static_cast<uint16_t>(m.data.size());
    const Bytes pgn = PgnBytes(m.pgn);
    if (m.destination == 0xFF) {
        Bytes cm{kBam, static_cast<uint8_t>(size & 0xFF), static_cast<uint8_t>(size >> 8), tx.packets, 0xFF};
        cm.insert(cm.end(), pgn.begin(), pgn.end());
        Put(7, kPgnCm, 0xFF, m.source, cm);
        tx.state = TxState::kBam;
        tx.timer.Arm(std::max<uint32_t>(1, m_timing.bamPacketGapMs), [this, key] { SendBamPacket(key); });
        return;
    }
    Bytes cm{kRts, static_cast<uint8_t>(size & 0xFF), static_cast<uint8_t>(size >> 8), tx.packets,
             m_timing.rtsMaxPackets};
    cm.insert(cm.end(), pgn.begin(), pgn.end());
    Put(7, kPgnCm, m.destination, m.source, cm);
    tx.state = TxState::kWaitCts;
    // Without an answer within kT3 the transfer fails and the receiver gets an abort.
    tx.timer.Arm(kT3, [this, key] { EndTx(key, false, true); });
}

void J1939Transport::SendDataPacket(const J1939Message& m, uint8_t sequence) {
    Bytes dt{sequence};
    // Packet 2 starts at byte 7. Bytes past the end of the message go out as 0xFF.
    const size_t from = static_cast<size_t>(sequence - 1) * 7;
    for (size_t i = 0; i < 7; ++i) dt.push_back(from + i < m.data.size() ? m.data[from + i] : 0xFF);
    Put(7, kPgnDt, m.destination, m.source, dt);
}

void J1939Transport::SendBamPacket(uint16_t key) {
    Tx& tx = *m_tx[key];
    SendDataPacket(tx.queue.front(), tx.next);
    ++tx.next;
    if (tx.next > tx.packets) {
        EndTx(key, true, false);
        return;
    }
    tx.timer.Arm(std::max<uint32_t>(1, m_timing.bamPacketGapMs), [this, key] { SendBamPacket(key); });
}

// Without a packet gap the whole window goes out in this loop. With one, each call sends a packet
// and leaves the rest to the timer: a window of 3 and a gap of 10 ms sends at 0, 10 and 20 ms.
void J1939Transport::SendWindow(uint16_t key) {
    Tx& tx = *m_tx[key];
    while (tx.next <= tx.windowEnd) {
        SendDataPacket(tx.queue.front(), tx.next);
        ++tx.next;
        if (m_timing.rtsPacketGapMs != 0 && tx.next <= tx.windowEnd) {
            tx.timer.Arm(m_timing.rtsPacketGapMs, [this, key] { SendWindow(key); });
            return;
        }
    }
    // After the last packet the receiver owes an end-of-message, before that another CTS; kT3
    // limits both waits.
    tx.state = tx.next > tx.packets ? TxState::kWaitEom : TxState::kWaitCts;
    tx.timer.Arm(kT3, [this, key] { EndTx(key, false, true); });
}

void J1939Transport::SendAbort(uint8_t source, uint8_t destination, uint32_t pgn, uint8_t reason) {
    Bytes cm{kAbort, reason, 0xFF, 0xFF, 0xFF};
    const Bytes p = PgnBytes(pgn);
    cm.insert(cm.end(), p.begin(), p.end());
    Put(7, kPgnCm, destination, source, cm);
}

void J1939Transport::EndTx(uint16_t key, bool ok, bool abort) {
    auto it = m_tx.find(key);
    if (it == m_tx.end() || it->second->queue.empty()) return;
    Tx& tx = *it->second;
    tx.timer.Stop();
    // Copied because the entry leaves the queue before the abort and the hook use it.
    const J1939Message done = tx.queue.front();
    tx.queue.pop_front();
    tx.active = false;
    // Reason 3 stands for a time-out; the calls that ask for an abort come from expired timers. A
    // BAM has no single receiver to tell.
    if (abort && done.destination != 0xFF) SendAbort(done.source, done.destination, done.pgn, 3);
    if (m_hooks.sent) m_hooks.sent(done, ok);
    // Looked up again because the hook may call Send, which can start the next message on this
    // very pair. The active flag then keeps it from being started twice.
    it = m_tx.find(key);
    if (it == m_tx.end()) return;
    if (!it->second->active) {
        if (it->second->queue.empty()) m_tx.erase(it);
        else StartNext(key);
    }
}

void J1939Transport::SendCts(uint16_t key) {
    Rx& rx = *m_rx[key];
    const uint8_t missing = static_cast<uint8_t>(rx.packets - rx.received);
    // The smallest of the sender's limit, our own limit and what is still missing. With 20 packets
    // and a limit of 16, the first CTS asks for 16 from 1 and the second for 4 from 17.
    const uint8_t n = std::min({rx.rtsLimit, m_timing.maxPacketsPerCts, missing});
    rx.windowEnd = static_cast<uint8_t>(rx.received + n);
    Bytes cm{kCts, n, static_cast<uint8_t>(rx.received + 1), 0xFF, 0xFF};
    const Bytes p = PgnBytes(rx.message.pgn);
    cm.insert(cm.end(), p.begin(), p.end());
    // From the receiver (the transfer's destination) to the sender.
    Put(7, kPgnCm, rx.message.source, rx.message.destination, cm);
    // kT2 covers the wait for the first packet after a CTS; the packets after it are timed with
    // kT1.
    rx.timer.Arm(kT2, [this, key] { DropRx(key, true); });
}

void J1939Transport::DropRx(uint16_t key, bool abort) {
    auto it = m_rx.find(key);
    if (it == m_rx.end()) return;
    // A BAM is dropped silently, so callers may pass abort without checking the kind of transfer.
    if (abort && !it->second->bam) {
        const J1939Message& m = it->second->message;
        SendAbort(m.destination, m.source, m.pgn, 3);
    }
    m_rx.erase(it);
}

// Returns true for a full-length transport frame even if it is refused or belongs to other
// stations, so the caller does not treat it as an ordinary message.
bool J1939Transport::OnFrame(const CanFrame& f) {
    if (!f.extended || f.length < 8) return false;
    const uint8_t pf = f.Pf();
    if (pf != 0xEC && pf != 0xEB) return false;
    const uint8_t src = f.Sa();
    const uint8_t dst = f.Ps();
    if (pf == 0xEC) {
        const uint8_t control = f.data[0];
        if (control == kCts || control == kEom || control == kAbort) {
            // Answers to our own transfer from dst to src.
            const uint16_t txKey = Key(dst, src);
            auto it = m_tx.find(txKey);
            if (it != m_tx.end() && it->second->active) {
                Tx& tx = *it->second;
                if (control == kAbort) {
                    EndTx(txKey, false, false);
                } else if (control == kEom) {
                    // An end-of-message or CTS that arrives while a paced window is still going
                    // out (kSending) is ignored.
                    if (tx.state == TxState::kWaitEom || tx.state == TxState::kWaitCts) EndTx(txKey, true, false);
                } else if (tx.state == TxState::kWaitCts || tx.state == TxState::kWaitEom) {
                    const uint8_t n = f.data[1];
                    const uint8_t from = f.data[2];
                    // A CTS for 0 packets means hold: the sender keeps its place and waits up to
                    // kT4 for the next CTS.
                    if (n == 0) {
                        tx.timer.Arm(kT4, [this, txKey] { EndTx(txKey, false, true); });
                    } else if (from >= 1 && from <= tx.packets) {
                        // The receiver chooses the start, so this may step back to resend lost
                        // packets. The window is cut at the last packet: from 17 with n 16 of 20
                        // packets ends at 20.
                        tx.next = from;
                        tx.windowEnd = static_cast<uint8_t>(std::min<int>(tx.packets, from + n - 1));
                        tx.state = TxState::kSending;
                        tx.timer.Stop();
                        SendWindow(txKey);
                    }
                }
            }
            if (control == kAbort) {
                // An abort may also come from the sender of a message we are receiving, where the
                // key is not swapped.
                m_rx.erase(Key(src, dst));
            }
            return true;
        }
        if (control == kRts || control == kBam) {
            const uint16_t size = static_cast<uint16_t>(f.data[1] | (f.data[2] << 8));
            const uint8_t packets = f.data[3];
            // The packet count must match the size exactly, as 3 does for 20 bytes, because
            // completion is judged by the count alone.
            const bool valid = size >= 9 && size <= 1785 && packets == (size + 6) / 7 && src <= 253;
            if (!valid) return true;
            if (control == kBam && !(m_hooks.receiveBam && dst == 0xFF)) return true;
            if (control == kRts && !(dst <= 253 && m_hooks.isOwnAddress && m_hooks.isOwnAddress(dst))) return true;
            // A BAM is kept under destination 0xFF, so one station can run a BAM and an RTS
            // transfer to us side by side.
            const uint16_t key = Key(src, control == kBam ? 0xFF : dst);
            std::unique_ptr<Rx>& slot = m_rx[key];
            // A new announcement on the same pair replaces an unfinished transfer without an
            // abort.
            slot = std::make_unique<Rx>(m_ctx);
            Rx& rx = *slot;
            rx.bam = control == kBam;
            rx.size = size;
            rx.packets = packets;
            rx.rtsLimit = control == kRts ? f.data[4] : 255;
            rx.message.pgn = PgnOf(f, 5);
            rx.message.priority = f.Priority();
            rx.message.source = src;
            rx.message.destination = control == kBam ? 0xFF : dst;
            // Sized in full at once, so packets can be written by position.
            rx.message.data.assign(size, 0xFF);
            if (rx.bam) rx.timer.Arm(kT1, [this, key] { DropRx(key, false); });
            else SendCts(key);
        }
        return true;
    }
    // Data transfer.
    const uint16_t key = Key(src, dst);
    auto it = m_rx.find(key);
    if (it == m_rx.end()) return true;
    Rx& rx = *it->second;
    const uint8_t seq = f.data[0];
    if (seq == rx.received + 1) {
        const size_t from = static_cast<size_t>(seq - 1) * 7;
        for (size_t i = 0; i < 7 && from + i < rx.size; ++i) rx.message.data[from + i] = f.data[1 + i];
        ++rx.received;
    } else if (seq == 0 || seq > rx.received + 1) {
        // A gap in a BAM cannot be repaired, so the transfer is dropped. With RTS a new CTS asks
        // again from the first missing packet: if 3 is lost and 4 arrives, it asks from 3.
        if (rx.bam) {
            m_rx.erase(it);
        } else {
            SendCts(key);
        }
        return true;
    } else {
        return true;  // a repeated packet
    }
    if (rx.received == rx.packets) {
        // Copied because erasing the record destroys rx. The record goes before the hook runs, so
        // the hook finds the transfer closed.
        const J1939Message message = rx.message;
        const bool bam = rx.bam;
        if (!bam) {
            Bytes cm{kEom, static_cast<uint8_t>(rx.size & 0xFF), static_cast<uint8_t>(rx.size >> 8), rx.packets, 0xFF};
            const Bytes p = PgnBytes(message.pgn);
            cm.insert(cm.end(), p.begin(), p.end());
            Put(7, kPgnCm, message.source, message.destination, cm);
        }
        m_rx.erase(it);
        if (m_hooks.deliver) m_hooks.deliver(message, bam);
        return true;
    }
    // The window is used up but packets are missing, so the sender needs another CTS to go on.
    if (!rx.bam && rx.received == rx.windowEnd) {
        SendCts(key);
    } else {
        rx.timer.Arm(kT1, [this, key] { DropRx(key, true); });
    }
    return true;
}

}  // namespace velko_sim
