// The baseline of the receive benchmark: a bare reader of the adapter's TCP
// stream that shares no code with the driver. It asks the adapter for its
// connections (one connect message each), then reads the adapter's packets
// on a thread of its own as fast as loopback carries them and counts the
// vehicle messages in them, with the gaps in the traffic generators'
// counters, per adapter protocol. What the driver delivers is compared with
// what this reader reaches on the same packets.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace velko_bench {

class BareAdapterReader {
public:
    BareAdapterReader() = default;
    ~BareAdapterReader();  // stops
    BareAdapterReader(const BareAdapterReader&) = delete;
    BareAdapterReader& operator=(const BareAdapterReader&) = delete;

    // Connects to address:port, sends a connect message for each connection
    // ID and starts the reader thread; false with a reason on failure.
    bool Start(const std::string& address, uint16_t port, const std::vector<uint8_t>& connIds,
               std::string* error);
    // Stops the thread and closes the socket; safe to call more than once.
    void Stop();

    // Vehicle messages read so far (every adapter protocol).
    uint64_t Frames() const { return m_frames.load(); }
    // Counter values skipped between two vehicle messages of one adapter protocol.
    uint64_t Gaps() const { return m_gaps.load(); }
    // Bytes that were not a packet the reader understood.
    uint64_t Garbage() const { return m_garbage.load(); }
    // Steady-clock milliseconds of the last vehicle message.
    int64_t LastFrameMs() const { return m_lastFrameMs.load(); }

private:
    void Run();
    // Takes the whole packets at the front of the buffer; the bytes used.
    size_t Parse(const uint8_t* data, size_t length);
    void CountMessage(const uint8_t* message, size_t length);

    int m_fd = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_frames{0};
    std::atomic<uint64_t> m_gaps{0};
    std::atomic<uint64_t> m_garbage{0};
    std::atomic<int64_t> m_lastFrameMs{0};
    // Reader thread only: the next counter expected per adapter protocol.
    int64_t m_expected[256] = {};
};

}  // namespace velko_bench
