/*
 * Stands in for a client and turns each recorded interface call into a ClientCall, appended under
 * m_lock. Each override fills in the fields that fit its call, copies any buffer it was given and
 * passes the entry to Record; tests read copies through Calls and Count. Join enters the client in
 * its table and Disconnect takes it out again, using the ID that Join stored.
 */
#include "recording_client.h"

#include "core/device_records.h"

namespace velko_test {

namespace {
// Shared by all instances, so tests should compare it with an earlier reading unless they run in a
// fresh process.
std::atomic<int> s_destroyed{0};
}

RecordingClient::RecordingClient(velko_rp1210::CConnections* table) : m_table(table) {}

RecordingClient::~RecordingClient()
{
    ClearSignature();
    s_destroyed.fetch_add(1);
}

int RecordingClient::Destroyed()
{
    return s_destroyed.load();
}

short RecordingClient::Join()
{
    const short result = m_table->AddClient(this);
    // Results below kMaxClients are client IDs. Anything from there up is an error code, which is
    // returned without touching the ID.
    if (result < velko_rp1210::CConnections::kMaxClients) {
        SetClientId(static_cast<uint8_t>(result));
    }
    return result;
}

std::vector<ClientCall> RecordingClient::Calls() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_calls;
}

std::vector<ClientCall> RecordingClient::Calls(ClientCall::Op op) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<ClientCall> calls;
    for (const ClientCall& call : m_calls) {
        if (call.op == op) {
            calls.push_back(call);
        }
    }
    return calls;
}

size_t RecordingClient::Count(ClientCall::Op op) const
{
    return Calls(op).size();
}

void RecordingClient::Record(ClientCall call)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_calls.push_back(std::move(call));
}

short RecordingClient::Notify(unsigned char handle, short status)
{
    ClientCall call{ClientCall::Notify};
    call.handle = handle;
    call.status = status;
    Record(std::move(call));
    return 0;
}

void RecordingClient::StartTimer(unsigned char handle)
{
    ClientCall call{ClientCall::StartTimer};
    call.handle = handle;
    Record(std::move(call));
}

// Copies the frame, since the pointer is the caller's. A frame whose length check fails is still
// recorded, with empty bytes, so a test can tell a bad frame from no call.
void RecordingClient::PutMessage(velko_rp1210::BufferMsg* frame)
{
    ClientCall call{ClientCall::PutMessage};
    const int32_t length = velko_rp1210::CheckedFrameLength(frame, sizeof(velko_rp1210::BufferMsg));
    if (length >= 0) {
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(frame);
        // The length field does not count the prefix, so the prefix size is added to get the whole
        // frame.
        call.bytes.assign(bytes, bytes + velko_rp1210::kFramePrefixSize + static_cast<size_t>(length));
    }
    Record(std::move(call));
}

void RecordingClient::PutCommand(unsigned char* reply, short length)
{
    ClientCall call{ClientCall::PutCommand};
    if (reply != nullptr && length > 0) {
        call.bytes.assign(reply, reply + length);
    }
    // The length is kept as given even when nothing was copied: a call with length -1 shows value
    // -1 and no bytes.
    call.value = length;
    Record(std::move(call));
}

short RecordingClient::HWStatusChange(short error)
{
    ClientCall call{ClientCall::HWStatusChange};
    call.status = error;
    Record(std::move(call));
    return 0;
}

void RecordingClient::RestoreDevFilters()
{
    Record(ClientCall{ClientCall::RestoreDevFilters});
}

void RecordingClient::CheckTimer()
{
    Record(ClientCall{ClientCall::CheckTimer});
}

// Stores the header and the message back to back in one byte string; the message starts at offset
// kFrameHeaderSize.
void RecordingClient::AppendEcho(const velko_rp1210::FrameHdr* header, const unsigned char* message, short length)
{
    ClientCall call{ClientCall::AppendEcho};
    const uint8_t* head = reinterpret_cast<const uint8_t*>(header);
    call.bytes.assign(head, head + velko_rp1210::kFrameHeaderSize);
    if (message != nullptr && length > 0) {
        call.bytes.insert(call.bytes.end(), message, message + length);
    }
    Record(std::move(call));
}

short RecordingClient::SetJ1939Address(unsigned char address, short state)
{
    ClientCall call{ClientCall::SetJ1939Address};
    call.value = address;
    call.status = state;
    Record(std::move(call));
    return 0;
}

// The last argument is not recorded, so tests cannot tell internal commands from others.
short RecordingClient::SendCommand(short command, char* data, short length, int)
{
    ClientCall call{ClientCall::SendCommand};
    call.value = command;
    if (data != nullptr && length > 0) {
        call.bytes.assign(data, data + length);
    }
    Record(std::move(call));
    return 0;
}

short RecordingClient::Disconnect()
{
    Record(ClientCall{ClientCall::Disconnect});
    // The exchange lets exactly one caller through, even when two threads disconnect at once, so
    // the client is removed from the table once. Later calls are recorded too, but get 148.
    if (m_disconnected.exchange(true)) {
        return 148;
    }
    m_table->RemoveClient(ClientId());
    return 0;
}

}  // namespace velko_test
