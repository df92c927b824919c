// The adapter connections a link kind can activate, and their activation.
//
// The adapter carries a vehicle protocol only over a connection the driver
// has activated: a connect message names a connection ID, the adapter's
// connect response accepts or refuses it, and from then on the
// connection's adapter protocol carries the protocol's messages. Each link
// kind (WiFi, Bluetooth) has one process-wide table of 102 rows shared by all
// its link objects; every search takes the first matching row.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "rp1210/protocol_numbers.h"
#include "portability/dcritical_section.h"
#include "portability/devent.h"

namespace velko_link {

using velko_rp1210::RP1210_PROTOCOL;

enum class LinkKind { kWifi, kBluetooth };

// One row of a connection table.
struct ConnectionEntry {
    uint8_t connId;           // sent in the connect message, named by the response
    int32_t protocol;         // RP1210_PROTOCOL the connection carries
    uint8_t adapterProtocol;  // byte 1 of the adapter messages of this connection
    int32_t active;           // 1 while active
    int32_t clientCount;      // clients counted on the connection
    char baud[17];            // bit/s as text; "0" autobaud; "" none
};

constexpr size_t kConnectionRows = 102;

// A link kind's table. The rows' IDs, protocols and baud texts never change;
// active and clientCount are guarded by the table's lock, which is a leaf:
// nothing is called while it is held.
class ConnectionTable {
public:
    ConnectionTable();  // the initial rows, all inactive, counts 0

    ConnectionTable(const ConnectionTable&) = delete;
    ConnectionTable& operator=(const ConnectionTable&) = delete;

    // Adapter protocol of the first row of protocol (active when asked); 0
    // when there is none.
    uint8_t DevProto(int32_t protocol, bool activeOnly) const;
    // Protocol of the first row of adapterProtocol (active when asked); 255
    // when there is none.
    int32_t VkProto(uint8_t adapterProtocol, bool activeOnly) const;

    // Index of the first row with connId, -1 when none.
    int FindConnection(uint8_t connId) const;
    // Index of the first active row of protocol, -1 when none.
    int FindActive(int32_t protocol) const;

    // A copy of row index (taken under the lock).
    ConnectionEntry Row(size_t index) const;
    bool IsActive(size_t index) const;
    // The row's baud text; it lives as long as the table.
    const char* Baud(size_t index) const { return m_rows[index].baud; }

    // Row changes.
    void SetActive(size_t index, bool active);
    void AddClients(size_t index, int32_t delta);
    // Counts one client out; when the count falls exactly to 0 the row
    // becomes inactive (before its disconnect is sent, so that no frame is
    // taken for a connection that is going away) and true is returned with
    // its adapter protocol.
    bool CountOut(size_t index, uint8_t* adapterProtocol);
    // Returns every row to inactive with count 0.
    void Clear();

    // Runs f(const ConnectionEntry&, size_t index) for every row in order,
    // under the lock (f must not call out of the table).
    template <typename F>
    void ForEach(F f) const {
        m_lock.Enter();
        for (size_t i = 0; i < kConnectionRows; ++i) f(m_rows[i], i);
        m_lock.Leave();
    }

    // Moves one client count from the autobaud row to the found row and
    // makes the found row the active one (an autobaud resolution).
    void MoveAutobaud(uint8_t autobaudId, uint8_t foundId);

private:
    // Guards active and clientCount of every row.
    mutable DCriticalSection m_lock;
    ConnectionEntry m_rows[kConnectionRows];
};

// The table's protocol for a protocol: J1939 channels travel on their CAN
// connection and OBDII on NULL.
int32_t TableProtocol(int32_t protocol);

// The connect, disconnect and link-switch messages (7 bytes each).
constexpr size_t kConnectionMessageSize = 7;
void BuildConnectMessage(uint8_t connId, uint8_t (&out)[kConnectionMessageSize]);
void BuildDisconnectMessage(uint8_t adapterProtocol, uint8_t (&out)[kConnectionMessageSize]);

// What the activation needs of its link.
class IConnectionPort {
public:
    virtual ~IConnectionPort() = default;
    // Writes a connect message to the adapter at once; the bytes taken.
    virtual int WriteConnectMessage(const uint8_t* message, size_t length) = 0;
    // Sends a disconnect message through the link's transmit mailbox with a
    // send time-out of 1000 ms: waits for the mailbox while online, replaces
    // what it holds while offline.
    virtual void PostDisconnectMessage(const uint8_t* message, size_t length) = 0;
    // A connection became active (after a connect or an autobaud
    // resolution); the Bluetooth link adds it to its condensed slot table.
    virtual void OnConnectionActivated(uint8_t /*adapterProtocol*/) {}
    // Whether the link is online. While it is not (it reconnects), an
    // activation writes nothing and is refused at once: the new connection
    // belongs to the reconnection until the adapter has answered its reset.
    virtual bool LinkOnline() const { return true; }
};

// Per link object: activation, the connect-response handling, the client
// counts and the protocol speeds on its link kind's shared table.
class ConnectionControl {
public:
    // evtConnectResponse and connectedId are the link kind's process-wide
    // connect-response event and connected ID. responseWaitMs < 0 takes the
    // link kind's wait (5000 ms WiFi, 15000 ms Bluetooth).
    ConnectionControl(LinkKind kind, ConnectionTable& table, DEvent& evtConnectResponse,
                      std::atomic<uint8_t>& connectedId, IConnectionPort& port, int32_t responseWaitMs = -1);

    ConnectionControl(const ConnectionControl&) = delete;
    ConnectionControl& operator=(const ConnectionControl&) = delete;

    // The link's Support: activates the connection named by the first
    // comma-separated field of deviceParams; 0 when that activation is
    // refused. Null parameters or no field: the WiFi link answers 1 and
    // activates nothing, the Bluetooth link answers 0, as it does for a
    // value with bit 15 set (the WiFi link activates its low byte).
    int Support(short deviceId, const wchar_t* deviceParams, const wchar_t* protocolParams);

    // 0, 149, 603 or 900.
    short ActivateConnectionLink(uint8_t connId);
    short StandardConnect(uint8_t connId);
    short AutobaudConnect(int32_t protocol, uint8_t connId);
    bool IsAutobaudResponse(uint8_t connId) const;

    // A type-2 adapter message of size bytes (header included), on the
    // link's receive thread. Messages with fewer than 4 data bytes are ignored.
    void HandleConnectProtocolResponse(const uint8_t* message, size_t size);

    // Counts a client of protocol in (on nonzero) or out.
    void SetProtocolCount(int32_t protocol, int on);
    // Baud text of the first active row of protocol, or null.
    const char* GetProtocolSpeed(int32_t protocol) const;

    uint8_t DevProto(int32_t protocol, bool activeOnly) const { return m_table.DevProto(protocol, activeOnly); }
    int32_t VkProto(uint8_t adapterProtocol, bool activeOnly) const { return m_table.VkProto(adapterProtocol, activeOnly); }

    // Microseconds per byte of CAN channel 1 to 4 (0 until a response set it).
    int32_t ByteTime(int channel) const;
    // WiFi: a connection with a known rate is active (reads time out sooner).
    bool ProtocolConnected() const { return m_protocolConnected.load(); }
    void SetProtocolConnected(bool on) { m_protocolConnected.store(on); }
    // Bluetooth: a connect is under way; condensed messages of unknown slots
    // are then skipped instead of breaking the stream.
    bool ConnectPending() const { return m_connectPending.load(); }
    void SetConnectPending(bool on) { m_connectPending.store(on); }
    // The autobaud event (signalled at construction and by every
    // SetProtocolCount).
    DEvent& AutobaudEvent() { return m_autobaudEvent; }
    ConnectionTable& Table() { return m_table; }

private:
    void Activated(size_t row);
    void SetByteTime(int channel, int32_t value);

    const LinkKind m_kind;
    ConnectionTable& m_table;
    DEvent& m_evtConnectResponse;
    std::atomic<uint8_t>& m_connectedId;
    IConnectionPort& m_port;
    const int32_t m_responseWaitMs;

    // Pending-autobaud markers of CAN channels 1 to 4: the autobaud ID whose
    // search the adapter reported as running. Receive thread only.
    uint8_t m_autobaudMarker[4];
    DEvent m_autobaudEvent;
    // Written by the receive thread, read by the bus-load statistics.
    std::atomic<int32_t> m_byteTime[4];
    std::atomic<bool> m_protocolConnected;
    std::atomic<bool> m_connectPending;
};

}  // namespace velko_link

// The process-wide connection state of each link kind.
namespace velko_wifi {
extern velko_link::ConnectionTable gConnections;
extern DEvent gEvtConnectResponse;
extern std::atomic<uint8_t> gConnectedID;
}  // namespace velko_wifi

namespace velko_bt {
extern velko_link::ConnectionTable gConnections;
extern DEvent gEvtConnectResponse;
extern std::atomic<uint8_t> gConnectedID;
}  // namespace velko_bt
