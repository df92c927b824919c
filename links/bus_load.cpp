#include "links/bus_load.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace velko_rp1210 {

namespace {

// Frame overhead in bytes beyond the data: 67 bits for a 29-bit identifier,
// 47 bits for an 11-bit one.
constexpr double kOverhead29 = 8.375;
constexpr double kOverhead11 = 5.875;

// Adapter data bytes of a CAN frame: device ID, client ID, handle,
// timestamp, identifier word (11 bytes), then up to 10 data bytes.
constexpr uint16_t kMinCanLength = 11;
constexpr uint16_t kMaxCanLength = 21;

// Offsets in a received device frame.
constexpr size_t kIdOffset = 11;

void Store(int32_t& field, int32_t value)
{
    __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}

// trunc(sum / diff * byteTime) as a 32-bit value; the figure is bounded so
// that a flood of frames can never overflow the smoothing sums.
int32_t Load(double sum, uint32_t diff, int32_t byteTime)
{
    const double v = sum / static_cast<double>(diff) * static_cast<double>(byteTime);
    constexpr double kLimit = 1.0e9;
    if (std::isnan(v)) {
        return 0;
    }
    return static_cast<int32_t>(std::trunc(std::fmax(-kLimit, std::fmin(kLimit, v))));
}

// One step of the stuff-bit walk: after five equal bits one stuff bit of the
// other value is inserted, which starts the next run. `run` counts the equal
// bits up to and including `previous` (1 to 4 between bits).
struct StuffState {
    unsigned previous;
    int run;
};

constexpr unsigned StuffBit(StuffState& state, unsigned bit)
{
    if (bit == state.previous) {
        if (++state.run == 5) {
            state.previous = bit ^ 1u;
            state.run = 1;
            return 1;
        }
        return 0;
    }
    state.previous = bit;
    state.run = 1;
    return 0;
}

// The walk over eight bits (most significant first) from each of the eight
// states between bits (previous bit, run of 1 to 4): the stuff bits and the
// state after them, packed as stuffs << 3 | previous << 2 | (run - 1).
struct StuffTable {
    uint8_t step[8][256];
    constexpr StuffTable() : step{}
    {
        for (unsigned from = 0; from < 8; ++from) {
            for (unsigned byte = 0; byte < 256; ++byte) {
                StuffState state{(from >> 2) & 1u, static_cast<int>(from & 3u) + 1};
                unsigned stuffs = 0;
                for (int i = 7; i >= 0; --i) {
                    stuffs += StuffBit(state, (byte >> i) & 1u);
                }
                step[from][byte] = static_cast<uint8_t>(stuffs << 3 | state.previous << 2 |
                                                        static_cast<unsigned>(state.run - 1));
            }
        }
    }
};

constexpr StuffTable kStuffTable;

// Walks a bit sequence and counts its stuff bits: the first bit starts a
// run; whole bytes go through the table, other bits one by one.
class StuffCounter {
public:
    void Bit(unsigned bit)
    {
        if (!m_started) {
            m_started = true;
            m_state = StuffState{bit, 0};
        }
        m_stuffs += StuffBit(m_state, bit);
    }
    void Bits(uint32_t value, int count)
    {
        int i = count - 1;
        if (!m_started && i >= 0) {
            Bit((value >> i) & 1u);
            --i;
        }
        for (; i >= 7; i -= 8) {
            const unsigned from = m_state.previous << 2 | static_cast<unsigned>(m_state.run - 1);
            const uint8_t step = kStuffTable.step[from][(value >> (i - 7)) & 0xFFu];
            m_stuffs += step >> 3;
            m_state = StuffState{(step >> 2) & 1u, static_cast<int>(step & 3u) + 1};
        }
        for (; i >= 0; --i) {
            Bit((value >> i) & 1u);
        }
    }
    unsigned Stuffs() const { return m_stuffs; }

private:
    bool m_started = false;
    StuffState m_state{0, 1};
    unsigned m_stuffs = 0;
};

}  // namespace

BusLoadCounter::BusLoadCounter()
    : m_highestClient(0), m_lastComputeMs(0), m_packetCounter(0)
{
    std::memset(m_byteTime, 0, sizeof(m_byteTime));
    ClearSums();
}

void BusLoadCounter::SetByteTime(int channel, int32_t microsPerByte)
{
    if (channel >= 1 && channel <= kChannels) {
        m_byteTime[channel - 1] = microsPerByte;
    }
}

int32_t BusLoadCounter::ByteTime(int channel) const
{
    return channel >= 1 && channel <= kChannels ? m_byteTime[channel - 1] : 0;
}

int BusLoadCounter::ChannelOfOthers(uint8_t adapterProtocol)
{
    switch (adapterProtocol) {
    case 255: return 1;
    case 245: return 2;
    case 242: return 3;
    case 208:
    case 234:
    case 236: return 4;
    default: return 0;
    }
}

int BusLoadCounter::ChannelOfClient(uint8_t adapterProtocol)
{
    switch (adapterProtocol) {
    case 255: return 1;
    case 245: return 2;
    case 242: return 3;
    case 208: return 4;
    default: return 0;
    }
}

unsigned BusLoadCounter::BitStuffs(const uint8_t* identifier, int32_t n)
{
    StuffCounter counter;
    const uint8_t* data;
    int32_t dataCount;
    if (identifier[0] & 0x80) {
        const uint32_t id = ((static_cast<uint32_t>(identifier[0]) << 24) | (static_cast<uint32_t>(identifier[1]) << 16) |
                             (static_cast<uint32_t>(identifier[2]) << 8) | identifier[3]) &
                            0x1FFFFFFFu;
        counter.Bits(0x2u, 2);         // 1 0
        counter.Bits(id >> 18, 11);    // identifier bits 28 to 18
        counter.Bits(0x3u, 2);         // 1 1
        counter.Bits(id & 0x3FFFFu, 18);  // identifier bits 17 to 0
        dataCount = n - 4;
        data = identifier + 4;
    } else {
        const uint32_t id = ((static_cast<uint32_t>(identifier[0]) << 8) | identifier[1]) & 0x7FFu;
        counter.Bits(0x2Au, 6);        // 1 0 1 0 1 0
        counter.Bits(id, 11);
        dataCount = n - 2;
        data = identifier + 2;
    }
    counter.Bits(static_cast<uint32_t>(dataCount) & 0x7Fu, 7);
    for (int32_t i = 0; i < dataCount; ++i) {
        counter.Bits(data[i], 8);
    }
    return counter.Stuffs();
}

double BusLoadCounter::BusBytes(const uint8_t* frame, size_t frameSize)
{
    if (frame == nullptr || frameSize < kIdOffset + 2) {
        return 0.0;
    }
    const bool flag = (frame[2] & 0x80) != 0;
    const uint16_t frameLength = static_cast<uint16_t>(((frame[2] & 0x7F) << 8) | frame[3]);
    if (static_cast<size_t>(frameLength) + 4 > frameSize) {
        return 0.0;
    }
    const uint8_t* identifier = frame + kIdOffset;
    if (identifier[0] & 0x40) {
        return 0.0;  // the adapter's completion report
    }
    const bool extended = (identifier[0] & 0x80) != 0;
    // The adapter's length before an 11-bit identifier was shortened.
    const uint16_t adapterLength = static_cast<uint16_t>(frameLength + (extended ? 0 : 2));
    if (adapterLength < kMinCanLength || adapterLength > kMaxCanLength) {
        return 0.0;
    }
    double t = static_cast<double>(adapterLength - kMinCanLength) + (extended ? kOverhead29 : kOverhead11);
    // n counts the identifier and data bytes (one less with the flag set), so
    // the identifier and every data byte BitStuffs reads lie in the frame.
    const int32_t n = static_cast<int32_t>(frameLength) - 7 - (flag ? 1 : 0);
    if (n < (extended ? 4 : 2)) {
        return t;
    }
    t += static_cast<double>(BitStuffs(identifier, n)) / 8.0;
    return t;
}

void BusLoadCounter::CountFrame(const uint8_t* frame, size_t frameSize, uint8_t adapterProtocol)
{
    const double t = BusBytes(frame, frameSize);
    if (t <= 0.0) {
        return;
    }
    if (frame[4] == 0xFF && frame[5] == 0xFF && frame[6] == 0xFF) {
        const int channel = ChannelOfOthers(adapterProtocol);
        if (channel != 0) {
            m_otherBytes[channel - 1] += t;
        }
    } else if (frame[5] < kClients) {
        ClientRecord& record = m_clients[frame[5]];
        record.adapterProtocol = adapterProtocol;
        record.bytes += t;
        if (frame[5] > m_highestClient) {
            m_highestClient = frame[5];
        }
    }
}

void BusLoadCounter::Compute(BusLoadBlock* blocks, uint32_t now)
{
    const uint32_t diff = now - m_lastComputeMs;
    if (blocks == nullptr || diff == 0) {
        return;
    }
    for (int k = 0; k < kChannels; ++k) {
        const int32_t others = blocks[k].others;
        Store(blocks[k].others, static_cast<int32_t>((static_cast<int64_t>(others) +
                                                      Load(m_otherBytes[k], diff, m_byteTime[k])) / 2));
    }
    for (int i = 0; i <= m_highestClient && i < kClients; ++i) {
        ClientRecord& record = m_clients[i];
        const int channel = ChannelOfClient(record.adapterProtocol);
        if (channel != 0) {
            BusLoadBlock& block = blocks[channel - 1];
            const int32_t value = static_cast<int32_t>(
                (static_cast<int64_t>(block.perClient[i]) + Load(record.bytes, diff, m_byteTime[channel - 1])) / 2);
            Store(block.perClient[i], value);
            m_clientSum[channel - 1] += value;
        }
        record.bytes = 0.0;
    }
    for (int k = 0; k < kChannels; ++k) {
        const double sum = m_clientSum[k];
        const int32_t clients = sum >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int32_t>(sum);
        Store(blocks[k].clients, clients);
        Store(blocks[k].total, static_cast<int32_t>(blocks[k].others + static_cast<int64_t>(clients)));
        m_clientSum[k] = 0.0;
        m_otherBytes[k] = 0.0;
    }
    m_lastComputeMs = now;
}

void BusLoadCounter::OnPacketProcessed(BusLoadBlock* blocks, uint32_t now)
{
    const uint8_t counter = m_packetCounter++;
    if (counter % 5 == 0 && now - m_lastComputeMs > kMinimumIntervalMs) {
        Compute(blocks, now);
    }
}

void BusLoadCounter::ClearSums()
{
    for (int k = 0; k < kChannels; ++k) {
        m_clientSum[k] = 0.0;
        m_otherBytes[k] = 0.0;
    }
    for (int i = 0; i < kClients; ++i) {
        m_clients[i].adapterProtocol = 0;
        m_clients[i].bytes = 0.0;
    }
    m_highestClient = 0;
}

double BusLoadCounter::OtherBytes(int channel) const
{
    return channel >= 1 && channel <= kChannels ? m_otherBytes[channel - 1] : 0.0;
}

double BusLoadCounter::ClientBytes(int clientId) const
{
    return clientId >= 0 && clientId < kClients ? m_clients[clientId].bytes : 0.0;
}

}  // namespace velko_rp1210
