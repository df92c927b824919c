// The simulated bus and what goes between it and the driver: frames the
// driver transmits go on the bus and are echoed, frames of other nodes are
// handed up, long J1939 messages and ISO 15765 messages are carried out by
// the adapter.
#include "adapter_sim_impl.h"

namespace velko_sim {
namespace {

// DrainBus drops the oldest record of a channel beyond this many and counts it in logBase, so
// logBase plus an index into the log stays a record's position in the whole run.
constexpr size_t kBusLogLimit = 200000;

// Bits a frame occupies on the bus, without stuff bits.
uint32_t FrameBits(const CanFrame& f) { return (f.extended ? 67u : 47u) + 8u * f.length; }

}  // namespace

// The hooks capture the channel number and look up connections, filters and flows when they are
// called, so later changes by the driver take effect without rebuilding the transports.
// ActiveAdapterProtocols takes true for CAN and false for ISO 15765.
void AdapterSim::Impl::SetUpChannels() {
    for (int ch = 1; ch <= 4; ++ch) {
        Channel& c = Ch(ch);
        c.baud = m_options.busBaud[ch - 1];
        J1939Transport::Hooks j;
        j.receiveBam = false;
        j.isOwnAddress = [](uint8_t) { return false; };
        j.sent = [this, ch](const J1939Message& m, bool ok) {
            Log("adapter-sim: long J1939 message " + std::to_string(m.source) + " -> " +
                std::to_string(m.destination) + (ok ? " done" : " failed"));
            // A failed transfer is logged but queues nothing for the driver. A finished one is
            // reported once per active CAN adapter protocol of the channel.
            if (!ok) return;
            for (uint8_t ap : ActiveAdapterProtocols(ch, true))
                m_up.push_back(wire::J1939CompletionMessage(ap, Timestamp(), m.source, m.destination));
        };
        c.j1939 = std::make_unique<J1939Transport>(*this, ch, kAdapterNode, j);

        IsoTpEndpoint::Hooks h;
        // The third argument of Iso15765Message differs by event: 0 here with the received data, 2
        // for a first frame and 1 for a finished transmission, the last two without data.
        h.deliver = [this, ch](const CanFrame& id, const Bytes& data) {
            for (uint8_t ap : ActiveAdapterProtocols(ch, false))
                m_up.push_back(wire::Iso15765Message(ap, Timestamp(), 0, id, 0, data));
        };
        h.firstFrame = [this, ch](const CanFrame& id, uint16_t) {
            for (uint8_t ap : ActiveAdapterProtocols(ch, false))
                m_up.push_back(wire::Iso15765Message(ap, Timestamp(), 2, id, 0, {}));
        };
        h.sent = [this, ch](const CanFrame& id, size_t length, bool ok) {
            // Seven bytes are the most an ISO 15765 single frame carries on classic CAN, so only
            // segmented messages that succeeded are reported as sent.
            if (!ok || length <= 7) return;
            for (uint8_t ap : ActiveAdapterProtocols(ch, false))
                m_up.push_back(wire::Iso15765Message(ap, Timestamp(), 1, id, 0, {}));
        };
        // With no filters every ID passes; otherwise one matching filter is enough. With mask
        // 0x7F8 and pattern 0x7E8, ID 0x7EA passes because 0x7EA & 0x7F8 is 0x7E8. Without a
        // matching flow row, fcId and flow keep the values the caller put there.
        h.accept = [this, ch](const CanFrame& id, CanFrame* fcId, IsoTpFlow* flow) {
            Channel& cc = Ch(ch);
            bool pass = cc.filters.empty();
            for (const Channel::Filter& f : cc.filters)
                if (f.extended == id.extended && (id.id & f.mask) == f.pattern) pass = true;
            if (!pass) return false;
            for (const Channel::Flow& f : cc.flows) {
                if (f.rxId.id == id.id && f.rxId.extended == id.extended) {
                    *fcId = f.fcId;
                    *flow = f.flow;
                    // The first matching row wins, so an earlier flow takes precedence over a
                    // later one for the same receive ID.
                    break;
                }
            }
            return true;
        };
        h.flowControlSource = [this, ch](const CanFrame& id) {
            for (const Channel::Flow& f : Ch(ch).flows)
                if (f.fcId.id == id.id && f.fcId.extended == id.extended) return f.rxId;
            return IsoTpEndpoint::Partner(id);
        };
        c.isoTp = std::make_unique<IsoTpEndpoint>(*this, ch, kAdapterNode, h);
    }
}

// The frame is only queued. DrainBus delivers it, so a node that answers from OnBusFrame extends
// the queue instead of recursing. Channels outside 1 to 4 are dropped silently.
void AdapterSim::Impl::PutOnBus(int channel, const CanFrame& frame, int sender) {
    if (channel < 1 || channel > 4) return;
    m_busQueue.push_back(Pending{channel, frame, sender});
}

// The frames bypass m_busQueue, so they reach neither the bus log nor the nodes and do not count
// in Load.
void AdapterSim::Impl::HandUpDirect(int channel, const CanFrame* frames, size_t count) {
    if (channel < 1 || channel > 4) return;
    const std::vector<uint8_t> aps = ActiveAdapterProtocols(channel, true);
    const uint32_t now = Timestamp();
    if (m_options.bluetooth) {
        for (size_t i = 0; i < count; ++i)
            for (uint8_t ap : aps) m_up.push_back(wire::CanFrameMessage(ap, 0xFF, 0xFF, 0xFF, now, frames[i]));
        return;
    }
    // What was queued before goes first; then whole packets built in place.
    FlushUp();
    Bytes packet;
    size_t held = 0;
    const size_t limit = m_options.outputQueueLimit;
    for (size_t i = 0; i < count; ++i) {
        // The limit is tested at the start of a frame while no packet is open, so a started packet
        // is always completed and m_out may end above the limit. A drop counts once per frame,
        // however many protocols would have received it.
        if (held == 0 && limit != 0 && m_out.size() >= limit) {
            ++m_directDropped;
            continue;
        }
        for (uint8_t ap : aps) {
            if (held == 0) {
                packet.reserve(5 + kMaxPacketMessages * 23);
                wire::StartPacket(packet);
            }
            wire::AppendCanFrameMessage(packet, ap, 0xFF, 0xFF, 0xFF, now, frames[i]);
            if (++held == kMaxPacketMessages) {
                wire::FinishPacket(packet, static_cast<uint8_t>(held));
                Output(std::move(packet));
                // A moved-from vector has no guaranteed contents, so the next packet starts from a
                // fresh one.
                packet = Bytes();
                held = 0;
            }
        }
    }
    if (held != 0) {
        wire::FinishPacket(packet, static_cast<uint8_t>(held));
        Output(std::move(packet));
    }
}

void AdapterSim::Impl::DrainBus() {
    // Frames appended by the handlers are delivered in the same call. The guard ends a call after
    // a million frames, which stops nodes that keep answering each other from looping forever; the
    // rest stays queued.
    for (size_t guard = 0; !m_busQueue.empty() && guard < 1000000; ++guard) {
        // The entry is copied and removed before delivery because handlers may append to the
        // queue.
        const Pending p = m_busQueue.front();
        m_busQueue.pop_front();
        Channel& c = Ch(p.channel);
        c.log.push_back(BusRecord{NowMs(), p.sender, p.frame});
        if (c.log.size() > kBusLogLimit) {
            c.log.pop_front();
            ++c.logBase;
        }
        for (size_t i = 0; i < m_nodes.size(); ++i) {
            // Node IDs are the index plus one, as AddNode returns them. The comparison keeps a
            // sender from receiving its own frame.
            const int id = static_cast<int>(i) + 1;
            if (id != p.sender && m_nodes[i]->Channel() == p.channel) m_nodes[i]->OnBusFrame(p.frame);
        }
        // The adapter's own frames do not come back this way; OnDriverVehicleMessage queues their
        // echo itself.
        if (p.sender != kAdapterNode) AdapterSeesFrame(p.channel, p.frame);
    }
}

void AdapterSim::Impl::AdapterSeesFrame(int channel, const CanFrame& frame) {
    Channel& c = Ch(channel);
    c.j1939->OnFrame(frame);
    for (uint8_t ap : ActiveAdapterProtocols(channel, true))
        m_up.push_back(wire::CanFrameMessage(ap, 0xFF, 0xFF, 0xFF, Timestamp(), frame));
    if (!ActiveAdapterProtocols(channel, false).empty()) c.isoTp->OnFrame(frame);
}

void AdapterSim::Impl::OnDriverVehicleMessage(uint8_t ap, const Bytes& data) {
    if (data.size() < 3) {
        Log("adapter-sim: vehicle message without IDs");
        return;
    }
    if (!HasActive(ap)) {
        Log("adapter-sim: vehicle message on adapter protocol " + std::to_string(ap) +
            " without an active connection, dropped");
        return;
    }
    // These three bytes identify the sender and are used only to address the echo. Frames from
    // other nodes carry 0xFF in all three places.
    const uint8_t deviceId = data[0], clientId = data[1], handle = data[2];
    const Bytes payload(data.begin() + 3, data.end());
    const int ch = ChannelOfAdapterProtocol(ap);
    if (IsCanAdapterProtocol(ap)) {
        // Four ID bytes and up to eight data bytes make a single frame. Word 0x98FEF100 has bit 31
        // set and gives extended ID 0x18FEF100; word 0x07E00000 gives standard ID 0x7E0 from its
        // upper half.
        if (payload.size() >= 4 && payload.size() <= 12) {
            const uint32_t word = wire::Le32(payload.data());
            const bool extended = (word & 0x80000000u) != 0;
            const CanFrame f = CanFrame::Make(extended ? word & 0x1FFFFFFFu : (word >> 16) & 0x7FFu, extended,
                                              Bytes(payload.begin() + 4, payload.end()));
            PutOnBus(ch, f, kAdapterNode);
            if (m_options.echoTransmits)
                m_up.push_back(wire::CanFrameMessage(ap, deviceId, clientId, handle, Timestamp(), f));
            return;
        }
        if (payload.size() >= 15) {
            // A J1939 message the adapter carries out itself.
            J1939Message m;
            // The PGN is 18 bits, low byte first: CA FE 00 gives 0xFECA. Bit 7 of byte 3 forces
            // the destination to 0xFF whatever byte 5 holds.
            m.pgn = payload[0] | (payload[1] << 8) | ((payload[2] & 0x03) << 16);
            m.priority = payload[3] & 0x07;
            m.source = payload[4];
            m.destination = (payload[3] & 0x80) ? 0xFF : payload[5];
            m.data.assign(payload.begin() + 6, payload.end());
            // J1939 transport carries at most 255 packets of 7 bytes, which is 1785.
            if (m.data.size() > 1785) {
                Log("adapter-sim: J1939 message longer than 1785 bytes dropped");
                return;
            }
            Log("adapter-sim: carries out a J1939 message of " + std::to_string(m.data.size()) + " bytes " +
                std::to_string(m.source) + " -> " + std::to_string(m.destination));
            Ch(ch).j1939->Send(m);
            return;
        }
        Log("adapter-sim: CAN message of " + std::to_string(payload.size()) + " bytes dropped");
        return;
    }
    if (IsIso15765AdapterProtocol(ap)) {
        if (payload.size() < 7) {
            Log("adapter-sim: ISO 15765 message without data dropped");
            return;
        }
        const bool extended = (payload[0] & 1) != 0;
        // The ID is little-endian here, while the filter and flow records in OnRawCommand are
        // big-endian. Byte 5 is not read; the data starts at byte 6.
        const CanFrame id = CanFrame::Make(wire::Le32(&payload[1]), extended, {});
        const Bytes body(payload.begin() + 6, payload.end());
        // The length field of a classic ISO 15765 first frame has 12 bits, hence 4095.
        if (body.size() > 4095) {
            Log("adapter-sim: ISO 15765 message longer than 4095 bytes dropped");
            return;
        }
        Ch(ch).isoTp->Send(id, body);
        return;
    }
    // Other links: reported back to the driver with the sender's IDs.
    if (m_options.echoTransmits) {
        Bytes echo{deviceId, clientId, handle};
        wire::AppendLe32(echo, Timestamp());
        echo.insert(echo.end(), payload.begin(), payload.end());
        m_up.push_back(wire::Message(wire::kVehicle, ap, echo));
    }
    // The echo is queued before the ECUs see the payload, so it precedes whatever they queue in
    // response.
    for (const auto& ecu : m_serialEcus)
        if (ecu->AdapterProtocol() == ap) ecu->OnDriverFrame(payload);
}

// The caller must have checked that cmd has at least two bytes. An ECU that does not wake yields
// only the two command bytes as the reply.
void AdapterSim::Impl::AnswerKLineInit(uint8_t ap, const Bytes& cmd) {
    const bool fiveBaud = cmd[1] == 0x04;
    const SerialLink link = fiveBaud ? SerialLink::kIso9141 : SerialLink::kIso14230;
    SerialObdEcu* ecu = nullptr;
    for (const auto& e : m_serialEcus) {
        if (e->Config().link == link) {
            ecu = e.get();
            break;
        }
    }
    // Without an ECU of that link the adapter reports success as it always did.
    const bool wakes = ecu == nullptr || ecu->TakeInit();
    Bytes r;
    if (fiveBaud) {
        r = Bytes{0x04, 0x04};
        if (wakes) {
            r.insert(r.end(), {0x00, 0x00, 0x00, 0x02});
            r.push_back(ecu != nullptr ? ecu->Config().keyBytes[0] : uint8_t{0x08});
            r.push_back(ecu != nullptr ? ecu->Config().keyBytes[1] : uint8_t{0x08});
        }
    } else {
        r = Bytes{0x04, 0x05};
        if (wakes) {
            r.insert(r.end(), {0x83, 0xF1, ecu != nullptr ? ecu->Config().address : uint8_t{0x10}, 0xC1, 0xEF, 0x8F});
            uint8_t sum = 0;
            // The checksum skips the two command bytes. With the default address 0x10 the six
            // bytes add up to 0x3C3, so 0xC3 is appended.
            for (size_t i = 2; i < r.size(); ++i) sum = static_cast<uint8_t>(sum + r[i]);
            r.push_back(sum);
        }
    }
    AnswerAfter(ecu != nullptr ? ecu->Config().initDelayMs : 0, [this, ap, r] { Reply(ap, r); });
}

int AdapterSim::Impl::AddNode(std::unique_ptr<BusNode> node) {
    BusNode* raw = node.get();
    m_nodes.push_back(std::move(node));
    // A node added before the simulator runs is not started here. On a running one, Start is
    // called before the caller has received the node's ID.
    if (m_running) raw->Start();
    return static_cast<int>(m_nodes.size());
}

// The result is in thousandths of the bus rate over the last second, capped at 1000. At 250000
// baud, 500 extended frames of 8 bytes are 500 * 131 = 65500 bits, which gives 262. The channel
// must be 1 to 4.
uint32_t AdapterSim::Impl::Load(int channel, bool driverOnly) const {
    const Channel& c = m_channels[channel - 1];
    const uint64_t now = NowMs();
    uint64_t bits = 0;
    // The log is in time order, so walking back from the newest record can stop at the first one a
    // second old.
    for (auto it = c.log.rbegin(); it != c.log.rend() && now - it->timeMs < 1000; ++it) {
        if (driverOnly && it->sender != kAdapterNode) continue;
        bits += FrameBits(it->frame);
    }
    if (c.baud == 0) return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(1000, bits * 1000 / c.baud));
}

}  // namespace velko_sim
