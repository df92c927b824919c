// velko_rp1210::LinkReceiveScope: marks the running thread as a link's
// receive thread for as long as the object lives.
//
// A frame that such a thread hands to a device's receive callback waits for
// room when the device's receive ring is full (the device's receive thread
// drains it), instead of being dropped: the link stops reading its
// connection, and the adapter is slowed by the transport's own flow control.
// The wait ends when the link's stop flag is set. Any other thread that
// calls the callback (the device's own threads, the engines, a restore
// thread) never waits there.
//
// Threads: each object belongs to the thread that made it; objects nest (the
// innermost holds).
#pragma once

#include <atomic>

namespace velko_rp1210 {

class LinkReceiveScope {
public:
    explicit LinkReceiveScope(const std::atomic<bool>& linkStop);
    ~LinkReceiveScope();

    LinkReceiveScope(const LinkReceiveScope&) = delete;
    LinkReceiveScope& operator=(const LinkReceiveScope&) = delete;

    // The stop flag of the innermost scope of the calling thread, or null on
    // a thread outside any scope.
    static const std::atomic<bool>* CurrentLinkStop();

private:
    const std::atomic<bool>* m_outer;
};

}  // namespace velko_rp1210
