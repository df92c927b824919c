// CAN bus-load statistics of a link: every received CAN frame is turned into
// the time it occupies the bus (in bus bytes), added to the traffic of other
// nodes or of the client whose transmission the adapter reported back, and a
// periodic step turns the sums into smoothed loads in the link's four
// BusLoadBlocks (tenths of a percent of the channel's capacity).
//
// Threads: counting and the periodic step run on the link's receive thread
// only and take no lock. The device reads the blocks from its own threads,
// so every field of a block is stored with a relaxed atomic store (a reader
// may see a block between the updates of its fields, never a torn value).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bus_load_block.h"

namespace velko_rp1210 {

class BusLoadCounter {
public:
    static constexpr int kChannels = 4;
    static constexpr int kClients = 128;
    // The periodic step runs only when more than this has passed.
    static constexpr uint32_t kMinimumIntervalMs = 500;

    BusLoadCounter();

    // Microseconds per byte on CAN channel 1 to 4 (64 at 125000 bit/s, 32 at
    // 250000, 16 at 500000, 12 at 666666, 8 at 1000000); 0 until a connect
    // response sets it. Other channel numbers are ignored (0 is read).
    void SetByteTime(int channel, int32_t microsPerByte);
    int32_t ByteTime(int channel) const;

    // Channel 1 to 4 of an adapter protocol for other nodes' traffic and for
    // a client's traffic; 0 when the protocol is not counted.
    static int ChannelOfOthers(uint8_t adapterProtocol);
    static int ChannelOfClient(uint8_t adapterProtocol);

    // Stuff bits of the frame whose identifier (big-endian, bit 7 of the
    // first byte marks a 29-bit identifier) is followed by its data: the bit
    // sequence 1 0 id28..id18 1 1 id17..id0 (29-bit) or 1 0 1 0 1 0 id10..id0
    // (11-bit), seven bits holding the data count (n - 4 or n - 2), then the
    // data bytes; no CRC. The caller guarantees that the identifier and
    // n - 4 (or n - 2) data bytes are readable.
    static unsigned BitStuffs(const uint8_t* identifier, int32_t n);

    // Bus bytes of a received CAN frame in device-frame form (after the
    // receive conversion: identifier big-endian from offset 11, an 11-bit
    // identifier shortened to two bytes). frameSize is what the caller's
    // buffer holds from frame[0]. 0 for a frame that is not counted (no CAN
    // frame of 11 to 21 adapter data bytes, a completion report, a short
    // buffer).
    static double BusBytes(const uint8_t* frame, size_t frameSize);

    // The counting step: attributes the frame's bus bytes to other nodes
    // (bytes 4 to 6 all 0xFF) or to the client of byte 5 (below 128).
    void CountFrame(const uint8_t* frame, size_t frameSize, uint8_t adapterProtocol);

    // The periodic step with now in milliseconds of GetTickCount.
    void Compute(BusLoadBlock* blocks, uint32_t now);

    // The time the computation interval starts from (the receive thread's
    // start).
    void StartClock(uint32_t now) { m_lastComputeMs = now; }

    // The WiFi link's cadence: after the first, sixth, eleventh... packet (an
    // 8-bit counter taken modulo 5), when more than 500 ms have passed.
    void OnPacketProcessed(BusLoadBlock* blocks, uint32_t now);

    // Clears the channels' sums and the client records (not the byte times,
    // not the blocks).
    void ClearSums();

    // Read by tests: the pending sums.
    double OtherBytes(int channel) const;
    double ClientBytes(int clientId) const;
    int16_t HighestClient() const { return m_highestClient; }

private:
    struct ClientRecord {
        uint8_t adapterProtocol;  // of the client's last counted frame
        double bytes;             // bus bytes since the last computation
    };

    int32_t m_byteTime[kChannels];
    double m_clientSum[kChannels];  // per-client values of the current computation
    double m_otherBytes[kChannels];
    ClientRecord m_clients[kClients];
    int16_t m_highestClient;
    uint32_t m_lastComputeMs;
    uint8_t m_packetCounter;
};

}  // namespace velko_rp1210
