// A test-only client: implements the CClient interface, records every call
// the device, the engines and the client table make, and answers with
// scripted results. Disconnect unlists the client from its table as a real
// client does.
//
// Thread-safe: the device's threads call it while the test reads it; m_lock
// guards the record.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/client_interface.h"
#include "core/connections.h"

namespace velko_test {

struct ClientCall {
    enum Op { Notify, StartTimer, PutMessage, PutCommand, HWStatusChange, RestoreDevFilters, CheckTimer,
              AppendEcho, SetJ1939Address, SendCommand, Disconnect };
    explicit ClientCall(Op o) : op(o) {}

    Op op;
    int handle = -1;             // Notify, StartTimer
    int status = 0;              // Notify status, HWStatusChange error, SetJ1939Address state
    int value = 0;               // SetJ1939Address address, SendCommand command
    std::vector<uint8_t> bytes;  // PutMessage: the whole frame; PutCommand, SendCommand, AppendEcho: the bytes
};

class RecordingClient : public velko_rp1210::CClient {
public:
    explicit RecordingClient(velko_rp1210::CConnections* table = &velko_rp1210::g_Connections);
    ~RecordingClient() override;

    // How many RecordingClients were destroyed in this process.
    static int Destroyed();

    // The fields the device reads.
    using CClient::ClearSignature;
    using CClient::SetClientId;
    using CClient::SetDeviceId;
    using CClient::SetDriverPacketizes;
    using CClient::SetJ1708Raw;
    using CClient::SetKwp2000Mode;
    using CClient::SetKwp2000Raw;
    using CClient::SetProtocol;
    void SetEcho(bool on) { m_echo.store(on); }
    // The ring stays the test's.
    void SetTxRing(RING_ID ring) { m_txRing.store(ring); }
    RING_ID TxRing() const override { return m_txRing.load(); }

    // Lists the client in its table and takes the ID as a real connect does;
    // the table's result.
    short Join();

    std::vector<ClientCall> Calls() const;
    std::vector<ClientCall> Calls(ClientCall::Op op) const;
    size_t Count(ClientCall::Op op) const;

    short Notify(unsigned char handle, short status) override;
    void StartTimer(unsigned char handle) override;
    void PutMessage(velko_rp1210::BufferMsg* frame) override;
    void PutCommand(unsigned char* reply, short length) override;
    short HWStatusChange(short error) override;
    void RestoreDevFilters() override;
    void CheckTimer() override;
    bool IsEchoOn() override { return m_echo.load(); }
    void AppendEcho(const velko_rp1210::FrameHdr* header, const unsigned char* message, short length) override;
    short SetJ1939Address(unsigned char address, short state) override;
    void ClaimStarted() override {}
    short SendCommand(short command, char* data, short length, int internal) override;
    short Disconnect() override;

private:
    void Record(ClientCall call);

    velko_rp1210::CConnections* const m_table;
    std::atomic<bool> m_echo{false};
    std::atomic<RING_ID> m_txRing{nullptr};
    std::atomic<bool> m_disconnected{false};
    mutable std::mutex m_lock;  // guards m_calls
    std::vector<ClientCall> m_calls;
};

}  // namespace velko_test
