// The client's adapter replies: the store the device's receive thread puts
// them in while the client awaits one, and the waits that match them to an
// ioctl or to a filter or flow-control command.
#include <cstring>

#include "api/client.h"
#include "api/client_ticks.h"
#include "rp1210/result_codes.h"
#include "core/device.h"
#include "core/physical_device.h"
#include "portability/sleep_calls.h"

namespace velko_rp1210 {

namespace {


// The casts come before the shifts so a top byte of 0x80 or more is not shifted into the sign bit
// of an int. Bytes 00 01 00 02 give 0x10002.
uint32_t Be32(const unsigned char* bytes)
{
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

// Milliseconds left of ms since start.
unsigned long TimeLeft(uint32_t start, unsigned long ms)
{
    // Unsigned subtraction stays right when the tick count wraps: start 0xFFFFFFF0 and now 0x10
    // give 0x20 elapsed.
    const uint32_t elapsed = ClientTickCount() - start;
    return elapsed >= ms ? 0 : ms - elapsed;
}

}  // namespace

void CRp1210Client::PutCommand(unsigned char* reply, short length)
{
    if (reply == nullptr || length < 0) return;
    const size_t n = static_cast<size_t>(length);
    // A reply the store could never hold is dropped, and the client goes on
    // awaiting the one it can.
    if (n + 2 > kReplyStoreSize) return;
    // One reply per request.
    if (m_bReplyAwaited.exchange(0) == 0) return;
    Lock();
    // Each reply is charged two bytes more than its length. When the new one does not fit, the
    // older ones are given up, after which it must fit.
    if (m_nReplyBytes + n + 2 > kReplyStoreSize) {
        m_Replies.clear();
        m_nReplyBytes = 0;
    }
    m_Replies.emplace_back(reply, reply + n);
    m_nReplyBytes += n + 2;
    Unlock();
    m_ReplyEvent.Signal();
}

void CRp1210Client::DropReplies()
{
    Lock();
    m_Replies.clear();
    m_nReplyBytes = 0;
    Unlock();
    // Without the reset, a signal left by a dropped reply could end the next wait early.
    m_ReplyEvent.Reset();
}

// Gives the bytes copied, 0 when no reply came in time, or a negated error code. A reply leaves
// the store even when the buffer is too small, and the part that did not fit is lost.
short CRp1210Client::GetCommand(unsigned char* buffer, short size, unsigned long ms)
{
    if (IsDisconnected()) return -kErrClientDisconnected;
    Lock();
    bool empty = m_Replies.empty();
    Unlock();
    if (empty) {
        // The cap keeps a large ms from turning negative in the cast.
        if (m_ReplyEvent.Wait(ms > 0x7FFFFFFFul ? 0x7FFFFFFF : static_cast<int32_t>(ms)) != 0) return 0;
    }
    Lock();
    // The lock was free during the wait, so another caller may have taken or dropped the reply
    // meanwhile.
    if (m_Replies.empty()) {
        Unlock();
        return 0;
    }
    std::vector<uint8_t> reply = std::move(m_Replies.front());
    m_Replies.pop_front();
    m_nReplyBytes -= reply.size() + 2;
    Unlock();
    const size_t copied = size <= 0 ? 0 : reply.size() < static_cast<size_t>(size) ? reply.size() : size;
    if (buffer != nullptr && copied != 0) memcpy(buffer, reply.data(), copied);
    return static_cast<short>(copied);
}

// On entry *length is the buffer's size; it becomes the reply's length only on success. Errors
// come back positive, unlike GetCommand's.
short CRp1210Client::GetIoctlResponse(unsigned char* buffer, short* length, unsigned long id, unsigned long ms)
{
    const uint32_t start = ClientTickCount();
    short result = kErrReadFailed;
    bool ended = false;
    while (!ended) {
        // Taken before the wait, so a budget that has run out still gets one last look at the
        // store.
        const unsigned long left = TimeLeft(start, ms);
        const short n = GetCommand(buffer, *length, left);
        if (n < 0) {
            result = static_cast<short>(-n);
            break;
        }
        if (n == 0) {
            result = kErrReadFailed;
            if (left == 0) break;
            Sleep(10);
            continue;
        }
        // A three-byte E1 reply naming the id carries the result itself: E1 02 8D for id 2 returns
        // 0x8D.
        if (n == 3 && buffer[0] == 0xE1 && buffer[1] == id) {
            result = buffer[2];
            break;
        }
        unsigned long answers;
        if (buffer[0] == 0x04 && n > 1) {
            answers = buffer[1];
        } else if (buffer[0] == 0x06 && n > 4) {
            // This form holds the id in four bytes, high byte first, so ids such as 0x10001 fit;
            // the 0x04 form has one byte for it.
            answers = Be32(buffer + 1);
        } else {
            if (left == 0) break;
            continue;
        }
        if (answers != id) {
            if (left == 0) break;
            continue;
        }
        // The id sets how long a matching reply must be. One that is too short is discarded and
        // the wait goes on while time is left.
        switch (id) {
        case 1: case 2: case 4: case 5: case 0x10001:
            ended = true;
            break;
        case 0x10002:
            ended = n >= 7;
            break;
        case 0x10000:
            if (n >= 6 && buffer[5] == 0xFF) {
                result = kErrInvalidCommand;
                SetReplyAwaited(0);
                return result;
            }
            ended = n >= 6;
            break;
        default:
            SetReplyAwaited(0);
            return kErrInvalidCommand;
        }
        if (ended) {
            *length = n;
            result = 0;
        } else if (left == 0) {
            break;
        }
    }
    SetReplyAwaited(0);
    return result;
}

short CRp1210Client::GetCommandResponse(unsigned char* buffer, short* length, unsigned long command, unsigned long ms)
{
    const uint32_t start = ClientTickCount();
    short n = 0;
    for (;;) {
        const unsigned long left = TimeLeft(start, ms);
        n = GetCommand(buffer, *length, left);
        if (n < 0) {
            SetReplyAwaited(0);
            return static_cast<short>(-n);
        }
        // The first byte alone decides the match; other replies are discarded.
        if (n > 0 && buffer[0] == command) break;
        if (left == 0) {
            SetReplyAwaited(0);
            return kErrReadFailed;
        }
    }
    SetReplyAwaited(0);
    switch (command) {
    case 0x09: case 0x22: case 0x50: case 0x51:
        // A reply of the command byte alone has no data to return, so it counts as a failed read.
        if (n == 1) return kErrReadFailed;
        *length = n;
        return 0;
    default:
        return kErrInvalidCommand;
    }
}

// Gives 0 while the client has no device or the device has no link.
double CRp1210Client::FirmwareVersion() const
{
    CDevice* device = Device();
    CPhysicalDevice* link = device != nullptr ? device->Link() : nullptr;
    return link != nullptr ? link->FirmwareVersion() : 0;
}

}  // namespace velko_rp1210
