// velko_rp1210::LinkReceiveBatch: gathers the frames a link's receive thread
// hands up to a device's receive callback while the object lives, and puts
// them into the device's receive ring together (one ring lock and one
// wake-up for all of them) when Flush is called or the object ends.
//
// A link opens one for the messages of one adapter packet and flushes it
// before anything it does other than handing up frames, so the frames reach
// the ring in the order they were handed up and before whatever follows
// them. The frames keep the room and waiting rules of a single frame (see
// CDeviceRxQ). Outside a LinkReceiveScope nothing is gathered.
//
// Threads: each object belongs to the thread that made it; an inner object
// flushes the outer one's frames first and gathers on its own until it ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace velko_rp1210 {

class CDeviceRxQ;

class LinkReceiveBatch {
public:
    // The bytes and frames one batch holds (it lives on the link thread's
    // stack); a larger frame goes up alone.
    static constexpr size_t kBytes = 4096;
    static constexpr size_t kFrames = 128;

    LinkReceiveBatch();
    ~LinkReceiveBatch();

    LinkReceiveBatch(const LinkReceiveBatch&) = delete;
    LinkReceiveBatch& operator=(const LinkReceiveBatch&) = delete;

    // Puts the frames gathered so far into their ring.
    void Flush();

    // The batch of the calling thread that gathers for a LinkReceiveScope,
    // or null.
    static LinkReceiveBatch* Current();

    // Gathers a frame for `target` (the frames gathered for another target
    // are put first); false, with nothing gathered, for a frame larger than
    // the batch, which the caller puts on its own after this call has put
    // what was gathered.
    bool Add(CDeviceRxQ* target, const void* frame, unsigned short length);

private:
    LinkReceiveBatch* m_outer;
    const std::atomic<bool>* m_stop;
    CDeviceRxQ* m_target = nullptr;
    size_t m_count = 0;
    size_t m_used = 0;
    unsigned short m_lengths[kFrames];
    uint8_t m_bytes[kBytes];
};

}  // namespace velko_rp1210
