// What a link hands up, for the link tests: every frame its receive callback
// gets, with waits for the one a test expects.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "core/device_records.h"

namespace velko_test {

using Frame = std::vector<uint8_t>;

class FrameSink {
public:
    // The link's receive callback; the context is the sink.
    static short Callback(void* context, void* frame, unsigned short length)
    {
        auto* sink = static_cast<FrameSink*>(context);
        const auto* bytes = static_cast<const uint8_t*>(frame);
        std::lock_guard<std::mutex> hold(sink->m_lock);
        sink->m_frames.emplace_back(bytes, bytes + length);
        sink->m_changed.notify_all();
        return 0;
    }

    // The first frame from index `from` on that pred accepts.
    bool WaitFor(const std::function<bool(const Frame&)>& pred, int timeoutMs, Frame* found = nullptr,
                 size_t from = 0)
    {
        std::unique_lock<std::mutex> hold(m_lock);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            for (size_t i = from; i < m_frames.size(); ++i) {
                if (pred(m_frames[i])) {
                    if (found != nullptr) *found = m_frames[i];
                    return true;
                }
            }
            if (m_changed.wait_until(hold, deadline) == std::cv_status::timeout) {
                return false;
            }
        }
    }
    size_t Count() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_frames.size();
    }
    size_t CountOf(const std::function<bool(const Frame&)>& pred) const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        size_t n = 0;
        for (const Frame& f : m_frames) n += pred(f) ? 1 : 0;
        return n;
    }

private:
    mutable std::mutex m_lock;  // guards m_frames; the link calls from its threads
    std::condition_variable m_changed;
    std::vector<Frame> m_frames;
};

// The 28-byte hardware status record with its online bit as given.
inline bool IsStatus(const Frame& f, bool online)
{
    return f.size() == 28 && f[0] == 6 && f[1] == 0xFF && f[2] == 0 && f[3] == 0x18 && ((f[4] & 1) != 0) == online;
}

// A device frame of type 1 as the device hands it to a link: protocol,
// device ID, client ID, handle, payload, in a whole frame buffer.
inline Frame TxFrame(uint8_t protocol, uint8_t device, uint8_t client, uint8_t handle,
                     const std::vector<uint8_t>& payload)
{
    Frame f(velko_rp1210::kMaxFrameSize, 0);
    f[0] = 1;
    f[1] = protocol;
    f[4] = device;
    f[5] = client;
    f[6] = handle;
    for (size_t i = 0; i < payload.size(); ++i) f[7 + i] = payload[i];
    const size_t length = payload.size() + 3;
    f[2] = static_cast<uint8_t>(length >> 8);
    f[3] = static_cast<uint8_t>(length);
    return f;
}

// Hands a frame to a link's PutFrame with a 3000 ms mailbox wait.
template <typename Link>
short Put(Link& link, Frame frame)
{
    return link.PutFrame(reinterpret_cast<velko_rp1210::FrameHdr*>(frame.data()), 3000);
}

}  // namespace velko_test
