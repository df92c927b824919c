/*
 * Connects a link to adapter connections picked by ID and keeps count of the clients on each. The
 * fixed row tables here fill a ConnectionTable, whose lock guards the changing fields.
 * ConnectionControl resets the response event, writes a connect message and waits, while the
 * receive thread stores the answered ID and then signals. A fixed-rate connect activates the
 * requested row; an autobaud connect activates whichever row was answered, and a later result may
 * move it to a fixed-rate row. Activation counts nobody: SetProtocolCount must follow it, and its
 * last count-out deactivates the row and posts the disconnect.
 */
#include "links/connection_table.h"

#include <cstdio>
#include <cstring>

#include "rp1210/error_strings.h"
#include "portability/platform_log.h"
#include "portability/wide_string.h"

namespace velko_link {

using namespace velko_rp1210;

namespace {

// A table row before its changing fields exist; SetRow adds those as inactive with count 0.
struct InitialRow {
    uint8_t connId;
    int32_t protocol;
    uint8_t adapterProtocol;
    const char* baud;
};

// The index pairs with RateSet::ids, so 666666 stands before 1000000 here. Autobaud statuses use
// the opposite order for these two (4 is 1000000, 5 is 666666), so the two kinds of list must not
// be swapped.
const char* const kRates[] = {"0", "125000", "250000", "500000", "666666", "1000000"};

// The rows in table order; six-row CAN and ISO 15765 sets list their IDs for
// the rates "0", 125000, 250000, 500000, 666666 and 1000000.
struct RateSet {
    int32_t protocol;
    uint8_t adapterProtocol;
    // Index i pairs with kRates[i], and index 0 is the autobaud ID. In the first set, 216 at index
    // 3 is therefore CAN at 500000.
    uint8_t ids[6];
};

// CAN channels 1 to 3 each have two sets with equal protocol and adapter protocol but different
// IDs. Only the IDs of the second sets, and of the CAN set of channel 4, also set byte times.
const RateSet kRateSets[] = {
    {RP1210_CAN, 255, {201, 214, 215, 216, 181, 190}},
    {RP1210_CAN_CH2, 245, {200, 217, 218, 219, 182, 191}},
    {RP1210_CAN_CH3, 242, {199, 220, 221, 222, 183, 192}},
    {RP1210_ISO15765, 241, {204, 223, 224, 225, 184, 193}},
    {RP1210_ISO15765_CH2, 240, {203, 226, 227, 228, 185, 194}},
    {RP1210_ISO15765_CH3, 239, {202, 229, 230, 231, 186, 195}},
    {RP1210_ISO15765_CH4, 176, {149, 154, 155, 156, 143, 146}},
    {RP1210_CAN, 255, {207, 232, 233, 234, 187, 196}},
    {RP1210_CAN_CH2, 245, {206, 235, 236, 237, 188, 197}},
    {RP1210_CAN_CH3, 242, {205, 238, 239, 240, 189, 198}},
    {RP1210_CAN_CH4, 208, {150, 157, 158, 159, 144, 147}},
};

// These rows come before the rate sets, and searches take the first match.
// DevProto(RP1210_CAN_CH4, false) thus yields 234 and not the 208 of the later rate set; moving
// the rows would change that answer.
const InitialRow kHeadRows[] = {
    {175, RP1210_CAN_CH4, 234, "125000"},     {174, RP1210_ISO15765_CH4, 235, "125000"},
    {210, RP1210_CAN_CH4, 234, "50000"},      {209, RP1210_ISO15765_CH4, 235, "50000"},
    {180, RP1210_CAN_CH4, 236, "33333"},      {179, RP1210_ISO15765_CH4, 237, "33333"},
    {212, RP1210_HINOCLUSTER, 212, ""},       {213, RP1210_ATEC160BAUD, 238, "160"},
};

// Several IDs share one adapter protocol, such as 247 and 160 to 166. StandardConnect refuses a
// second active connection with an equal adapter protocol, so one of such a group can be active at
// a time. The head rows, rate sets and these rows make 8 + 66 + 28 = 102, which must equal
// kConnectionRows because the constructor does not check the bound.
const InitialRow kTailRows[] = {
    {244, RP1210_ALDL, 244, "9600"},          {211, RP1210_HUMMER_ALDL, 211, ""},
    {177, RP1210_HUMMER_ALDL_ALT, 177, ""},
    {247, RP1210_KWP2000, 247, "10400"},      {160, RP1210_KWP2000, 247, "10400"},
    {161, RP1210_KWP2000, 247, "10400"},      {162, RP1210_KWP2000, 247, "10400"},
    {163, RP1210_KWP2000, 247, "10400"},      {164, RP1210_KWP2000, 247, "10400"},
    {165, RP1210_KWP2000, 247, "10400"},      {166, RP1210_KWP2000, 247, "10400"},
    {248, RP1210_ALDL_8192, 248, "8192"},     {249, RP1210_ALDL_9600, 249, "9600"},
    {250, RP1210_ISO9141, 250, "10400"},      {167, RP1210_ISO9141, 250, "10400"},
    {168, RP1210_ISO9141, 250, "10400"},      {169, RP1210_ISO9141, 250, "10400"},
    {170, RP1210_ISO9141, 250, "10400"},      {171, RP1210_ISO9141, 250, "10400"},
    {172, RP1210_ISO9141, 250, "10400"},      {173, RP1210_ISO9141, 250, "10400"},
    {251, RP1210_J1850_PWM, 251, "41600"},    {252, RP1210_J1850_VPW, 252, "10400"},
    {253, RP1210_CCD, 253, "7812.5"},         {254, RP1210_J1708, 254, "9600"},
    {16, RP1210_NULL, 16, ""},                {10, RP1210_USBTEST, 10, ""},
    {178, RP1210_ANALOG_IN_1, 178, ""},
};

void SetRow(ConnectionEntry* row, uint8_t connId, int32_t protocol, uint8_t adapterProtocol, const char* baud) {
    row->connId = connId;
    row->protocol = protocol;
    row->adapterProtocol = adapterProtocol;
    row->active = 0;
    row->clientCount = 0;
    memset(row->baud, 0, sizeof(row->baud));
    // At most 16 characters are copied into the zeroed 17-byte field, so the text always ends in a
    // null and strcmp on it is valid.
    strncpy(row->baud, baud, sizeof(row->baud) - 1);
}

// Autobaud resolutions: the autobaud ID, its channel (1 to 4), the fixed-rate
// IDs for statuses 1 to 5 and whether the found rate sets the channel's byte
// time.
struct AutobaudRow {
    uint8_t autobaudId;
    int channel;
    // Indexed by status - 1. For ID 201, status 4 gives 190 (1000000) and status 5 gives 181
    // (666666).
    uint8_t found[5];
    bool setsByteTime;
};

// The channel also selects the pending marker, so the CAN and ISO 15765 searches of one channel
// share a marker.
const AutobaudRow kAutobaudRows[] = {
    {201, 1, {214, 215, 216, 190, 181}, false}, {204, 1, {223, 224, 225, 193, 184}, false},
    {207, 1, {232, 233, 234, 196, 187}, true},  {200, 2, {217, 218, 219, 191, 182}, false},
    {203, 2, {226, 227, 228, 194, 185}, false}, {206, 2, {235, 236, 237, 197, 188}, true},
    {199, 3, {220, 221, 222, 192, 183}, false}, {202, 3, {229, 230, 231, 195, 186}, false},
    {205, 3, {238, 239, 240, 198, 189}, true},  {149, 4, {154, 155, 156, 146, 143}, false},
    {150, 4, {157, 158, 159, 147, 144}, true},
};

// Byte times (microseconds per byte) for the statuses 1 to 5.
const int32_t kStatusByteTime[5] = {64, 32, 16, 8, 12};

// Fixed-rate IDs whose response sets a channel's byte time, in the order of
// the byte times 64, 32, 16, 12, 8.
struct ByteTimeRow {
    int channel;
    // The position in this list selects the value in kFixedByteTime: 187 is fourth in the channel
    // 1 row and gives 12 microseconds.
    uint8_t ids[5];
};
const ByteTimeRow kByteTimeRows[] = {
    {1, {232, 233, 234, 187, 196}},
    {2, {235, 236, 237, 188, 197}},
    {3, {238, 239, 240, 189, 198}},
    {4, {157, 158, 159, 144, 147}},
};
// The last two values are in the reverse order of kStatusByteTime, because this list follows the
// rate order of the ID lists and that one follows the status numbers.
const int32_t kFixedByteTime[5] = {64, 32, 16, 12, 8};

const AutobaudRow* FindAutobaudRow(uint8_t connId) {
    for (const AutobaudRow& row : kAutobaudRows)
        if (row.autobaudId == connId) return &row;
    return nullptr;
}

bool InRange(int value, int low, int high) { return value >= low && value <= high; }

// The protocol an autobaud ID searches.
int32_t AutobaudProtocol(uint8_t connId) {
    // Covers the same eleven IDs as kAutobaudRows. An ID added to IsAutobaudResponse needs a case
    // here too, or AutobaudConnect looks for an active row of RP1210_NO_PROTOCOL and misses a
    // connection already in use.
    switch (connId) {
        case 199: case 205: return RP1210_CAN_CH3;
        case 200: case 206: return RP1210_CAN_CH2;
        case 201: case 207: return RP1210_CAN;
        case 202: return RP1210_ISO15765_CH3;
        case 203: return RP1210_ISO15765_CH2;
        case 204: return RP1210_ISO15765;
        case 149: return RP1210_ISO15765_CH4;
        case 150: return RP1210_CAN_CH4;
        default: return RP1210_NO_PROTOCOL;
    }
}

// Clash of an active autobaud row of channels 1 to 3 with a requested
// adapter protocol of the same channel.
bool AutobaudClash(uint8_t activeId, uint8_t requestedAdapterProtocol) {
    // An active search occupies its channel for both CAN and ISO 15765. With 201 active (adapter
    // protocol 255), a request for 223 (241) clashes although the two adapter protocols differ,
    // which a plain comparison would not catch.
    switch (activeId) {
        case 199: case 202: case 205:
            return requestedAdapterProtocol == 242 || requestedAdapterProtocol == 239;
        case 200: case 203: case 206:
            return requestedAdapterProtocol == 245 || requestedAdapterProtocol == 240;
        case 201: case 204: case 207:
            return requestedAdapterProtocol == 255 || requestedAdapterProtocol == 241;
        default:
            return false;
    }
}

}  // namespace

ConnectionTable::ConnectionTable() {
    // Runs on through the three loops, so the order of the source tables becomes the search order
    // of the whole table.
    size_t at = 0;
    for (const InitialRow& row : kHeadRows) SetRow(&m_rows[at++], row.connId, row.protocol, row.adapterProtocol, row.baud);
    for (const RateSet& set : kRateSets)
        for (size_t i = 0; i < 6; ++i) SetRow(&m_rows[at++], set.ids[i], set.protocol, set.adapterProtocol, kRates[i]);
    for (const InitialRow& row : kTailRows) SetRow(&m_rows[at++], row.connId, row.protocol, row.adapterProtocol, row.baud);
}

// 0 can mean "no row" because no row is built with adapter protocol 0. The activeOnly choice
// matters for RP1210_CAN_CH4, whose rows carry 234, 236 or 208 depending on the connection.
uint8_t ConnectionTable::DevProto(int32_t protocol, bool activeOnly) const {
    uint8_t result = 0;
    m_lock.Enter();
    for (const ConnectionEntry& row : m_rows) {
        if (row.protocol == protocol && (!activeOnly || row.active)) {
            result = row.adapterProtocol;
            break;
        }
    }
    m_lock.Leave();
    return result;
}

// Rows with equal adapter protocols also have equal protocols, so the first match gives the same
// answer as a later one would; activeOnly decides only whether there is an answer.
int32_t ConnectionTable::VkProto(uint8_t adapterProtocol, bool activeOnly) const {
    int32_t result = RP1210_NO_PROTOCOL;
    m_lock.Enter();
    for (const ConnectionEntry& row : m_rows) {
        if (row.adapterProtocol == adapterProtocol && (!activeOnly || row.active)) {
            result = row.protocol;
            break;
        }
    }
    m_lock.Leave();
    return result;
}

int ConnectionTable::FindConnection(uint8_t connId) const {
    // IDs never change: no lock needed.
    for (size_t i = 0; i < kConnectionRows; ++i)
        if (m_rows[i].connId == connId) return static_cast<int>(i);
    return -1;
}

// Rows never move, so the index stays usable after the lock is released, but the row's active
// state may change by then.
int ConnectionTable::FindActive(int32_t protocol) const {
    int result = -1;
    m_lock.Enter();
    for (size_t i = 0; i < kConnectionRows; ++i) {
        if (m_rows[i].protocol == protocol && m_rows[i].active) {
            result = static_cast<int>(i);
            break;
        }
    }
    m_lock.Leave();
    return result;
}

// The caller must pass an index below kConnectionRows, normally one from a search that did not
// return -1. The copy lets it call other code afterwards without holding the lock.
ConnectionEntry ConnectionTable::Row(size_t index) const {
    m_lock.Enter();
    ConnectionEntry copy = m_rows[index];
    m_lock.Leave();
    return copy;
}

bool ConnectionTable::IsActive(size_t index) const {
    m_lock.Enter();
    bool active = m_rows[index].active != 0;
    m_lock.Leave();
    return active;
}

void ConnectionTable::SetActive(size_t index, bool active) {
    m_lock.Enter();
    m_rows[index].active = active ? 1 : 0;
    m_lock.Leave();
}

void ConnectionTable::AddClients(size_t index, int32_t delta) {
    m_lock.Enter();
    m_rows[index].clientCount += delta;
    m_lock.Leave();
}

// Only a step from 1 to 0 counts as the last client. In other cases the active flag and
// *adapterProtocol stay untouched, so the caller must check the result before using the output.
bool ConnectionTable::CountOut(size_t index, uint8_t* adapterProtocol) {
    m_lock.Enter();
    ConnectionEntry& row = m_rows[index];
    row.clientCount -= 1;
    bool last = row.clientCount == 0;
    if (last) {
        row.active = 0;
        *adapterProtocol = row.adapterProtocol;
    }
    m_lock.Leave();
    return last;
}

void ConnectionTable::Clear() {
    m_lock.Enter();
    for (ConnectionEntry& row : m_rows) {
        row.active = 0;
        row.clientCount = 0;
    }
    m_lock.Leave();
}

// Both rows change under a single lock, so no search sees the protocol without an active row
// between the two steps. With 207 active and counted once, finding 233 leaves 207 inactive at 0
// and 233 active at 1.
void ConnectionTable::MoveAutobaud(uint8_t autobaudId, uint8_t foundId) {
    m_lock.Enter();
    for (ConnectionEntry& row : m_rows) {
        if (row.connId == foundId) {
            row.active = 1;
            row.clientCount += 1;
        } else if (row.connId == autobaudId) {
            row.active = 0;
            row.clientCount -= 1;
        }
    }
    m_lock.Leave();
}

// No table row carries a J1939 or OBDII number, so a search for one would fail without this step.
// A J1939 client and a CAN client of the same channel consequently share one row and one client
// count.
int32_t TableProtocol(int32_t protocol) {
    switch (protocol) {
        case RP1210_J1939: return RP1210_CAN;
        case RP1210_J1939_CH2: return RP1210_CAN_CH2;
        case RP1210_J1939_CH3: return RP1210_CAN_CH3;
        case RP1210_J1939_CH4: return RP1210_CAN_CH4;
        case RP1210_OBDII: return RP1210_NULL;
        default: return protocol;
    }
}

void BuildConnectMessage(uint8_t connId, uint8_t (&out)[kConnectionMessageSize]) {
    // Bytes 2 and 3 are the data length, low byte first (3); the data start at byte 4 with 02 for
    // connect and end with the connection ID.
    const uint8_t message[kConnectionMessageSize] = {0x02, 0x00, 0x03, 0x00, 0x02, 0x00, connId};
    memcpy(out, message, sizeof(message));
}

void BuildDisconnectMessage(uint8_t adapterProtocol, uint8_t (&out)[kConnectionMessageSize]) {
    // Unlike the connect message, this one ends with the adapter protocol, not the connection ID,
    // and its first data byte is 04.
    const uint8_t message[kConnectionMessageSize] = {0x02, 0x00, 0x03, 0x00, 0x04, 0x00, adapterProtocol};
    memcpy(out, message, sizeof(message));
}

// A negative wait selects the link kind's default, while 0 is kept as given. On Bluetooth the
// pending flag starts set, before a connect has been asked for.
ConnectionControl::ConnectionControl(LinkKind kind, ConnectionTable& table, DEvent& evtConnectResponse,
                                     std::atomic<uint8_t>& connectedId, IConnectionPort& port,
                                     int32_t responseWaitMs)
    : m_kind(kind),
      m_table(table),
      m_evtConnectResponse(evtConnectResponse),
      m_connectedId(connectedId),
      m_port(port),
      m_responseWaitMs(responseWaitMs >= 0 ? responseWaitMs : (kind == LinkKind::kWifi ? 5000 : 15000)),
      m_autobaudMarker{0, 0, 0, 0},
      m_autobaudEvent(false, false),
      m_byteTime{{0}, {0}, {0}, {0}},
      m_protocolConnected(false),
      m_connectPending(kind == LinkKind::kBluetooth) {
    // Starts signalled so that an autobaud result that arrives with no search reported as running
    // finds no client to wait for.
    m_autobaudEvent.Signal();
}

// The WiFi link shares its device whenever it is asked without a connection
// to activate (no parameters, no first field), and activates the low byte of
// the field whatever its bit 15 says; the Bluetooth link refuses all three.
// Either link refuses the device when the activation is refused.
int ConnectionControl::Support(short /*deviceId*/, const wchar_t* deviceParams, const wchar_t* /*protocolParams*/) {
    const bool wifi = m_kind == LinkKind::kWifi;
    if (deviceParams == nullptr) return wifi ? 1 : 0;
    // The first comma-separated field: leading separators are skipped.
    const wchar_t* field = deviceParams;
    while (*field == L',') ++field;
    if (*field == L'\0') return wifi ? 1 : 0;
    long value = _wcstol(field);
    // For a value of 32975 (0x80CF) Bluetooth stops here, while WiFi goes on with the low byte
    // 0xCF, which is ID 207.
    if (!wifi && (value & 0x8000)) return 0;
    return ActivateConnectionLink(static_cast<uint8_t>(value & 0xFF)) == 0 ? 1 : 0;
}

// On WiFi the IDs 149 and 150 are not taken as autobaud, so they go through StandardConnect, which
// expects the response to name the very ID requested.
bool ConnectionControl::IsAutobaudResponse(uint8_t connId) const {
    if (InRange(connId, 199, 207)) return true;
    return m_kind == LinkKind::kBluetooth && (connId == 149 || connId == 150);
}

short ConnectionControl::ActivateConnectionLink(uint8_t connId) {
    if (m_kind == LinkKind::kWifi) {
        __android_log_print(ANDROID_LOG_INFO, "debug_tag", "ActivateConnectionLink ID = 0x%02x", connId);
    }
    if (IsAutobaudResponse(connId)) {
        return AutobaudConnect(AutobaudProtocol(connId), connId);
    }
    return StandardConnect(connId);
}

// Works on a copy so that the port is called with the table's lock released, which keeps that lock
// a leaf.
void ConnectionControl::Activated(size_t row) {
    ConnectionEntry entry = m_table.Row(row);
    m_port.OnConnectionActivated(entry.adapterProtocol);
}

short ConnectionControl::StandardConnect(uint8_t connId) {
    int row = m_table.FindConnection(connId);
    if (row < 0) return ERR_CONNECT_NOT_ALLOWED;
    ConnectionEntry requested = m_table.Row(static_cast<size_t>(row));
    // A connection already active is shared: success is reported without a message, and the caller
    // then adds itself through SetProtocolCount.
    if (requested.active) return 0;

    bool clash = false;
    // ForEach cannot stop early, so the flag makes the remaining rows fall through. Rows with the
    // same adapter protocol exclude each other: with 214 (CAN at 125000) active, 215 (CAN at
    // 250000) is refused.
    m_table.ForEach([&](const ConnectionEntry& entry, size_t) {
        if (clash || !entry.active) return;
        if (AutobaudClash(entry.connId, requested.adapterProtocol) ||
            entry.adapterProtocol == requested.adapterProtocol) {
            clash = true;
        }
    });
    if (clash) return ERR_CONNECT_NOT_ALLOWED;
    if (!m_port.LinkOnline()) return ERR_CONNECT_NOT_ALLOWED;

    bool bluetooth = m_kind == LinkKind::kBluetooth;
    // Must come before the write. A signal left from an earlier response would end the wait at
    // once, and a reset after the write could erase the answer to this request.
    m_evtConnectResponse.Reset();
    if (bluetooth) {
        m_connectPending.store(true);
        printf("Standard connect send command\n");
        fflush(stdout);
    }
    uint8_t message[kConnectionMessageSize];
    BuildConnectMessage(connId, message);
    short result = 0;
    if (m_port.WriteConnectMessage(message, sizeof(message)) != static_cast<int>(sizeof(message))) {
        result = ERR_CONNECT_NOT_ALLOWED;
    } else {
        if (bluetooth) {
            printf("Wait for connect response\n");
            fflush(stdout);
        }
        // Wait returns 0 when the event was signalled; another value means that no response came
        // within the wait.
        if (m_evtConnectResponse.Wait(m_responseWaitMs) != 0) {
            if (bluetooth) {
                printf("No connect response received\n");
                fflush(stdout);
            }
            result = ERR_CONNECT_NOT_ALLOWED;
        } else {
            uint8_t answered = m_connectedId.load();
            // A refusal stores 0 before signalling. No row has ID 0, so a refusal can never match
            // the requested ID and ends in the last branch.
            if (answered == connId) {
                m_table.SetActive(static_cast<size_t>(row), true);
                if (m_kind == LinkKind::kWifi) m_protocolConnected.store(true);
                Activated(static_cast<size_t>(row));
                result = 0;
            } else if (answered == 5) {
                // Cleared so that this answer is not left behind as the connected ID.
                m_connectedId.store(0);
                // The connect stays pending on the Bluetooth link.
                return ERR_CONNECT_ID_FIVE;
            } else {
                result = ERR_CONNECT_NOT_ALLOWED;
            }
        }
    }
    if (bluetooth) m_connectPending.store(false);
    return result;
}

short ConnectionControl::AutobaudConnect(int32_t protocol, uint8_t connId) {
    // Looks for a connection that already carries the protocol, whatever its rate, since joining
    // it needs no new search.
    int activeRow = m_table.FindActive(protocol);
    if (activeRow >= 0) {
        int id = m_table.Row(static_cast<size_t>(activeRow)).connId;
        // These ranges are the fixed rates of the first CAN sets of channels 1 to 3, which only
        // their own autobaud IDs may join. With 215 active, a request for 201 succeeds without a
        // message, but 207, the other CAN autobaud ID of channel 1, is refused.
        if (InRange(id, 181, 183) || InRange(id, 190, 192) || InRange(id, 214, 222))
            return InRange(connId, 199, 201) ? 0 : ERR_CANNOT_DETERMINE_BAUD_RATE;
        // The same rule for the ISO 15765 sets of channels 1 to 3 and their autobaud IDs 202 to
        // 204.
        if (InRange(id, 184, 186) || InRange(id, 193, 195) || InRange(id, 223, 231))
            return InRange(connId, 202, 204) ? 0 : ERR_CANNOT_DETERMINE_BAUD_RATE;
        // The same rule for the second CAN sets of channels 1 to 3 and their autobaud IDs 205 to
        // 207.
        if (InRange(id, 187, 189) || InRange(id, 196, 198) || InRange(id, 232, 240))
            return InRange(connId, 205, 207) ? 0 : ERR_CANNOT_DETERMINE_BAUD_RATE;
        // An autobaud connection for this protocol is still active, so there is no rate to join
        // yet.
        if (InRange(id, 199, 207)) return ERR_CONNECT_NOT_ALLOWED;
        // Channel 4 connections fall in none of the ranges, so 149 and 150 end here whenever their
        // protocol already has an active row.
        return ERR_CANNOT_DETERMINE_BAUD_RATE;
    }
    if (!m_port.LinkOnline()) return ERR_CANNOT_DETERMINE_BAUD_RATE;

    bool bluetooth = m_kind == LinkKind::kBluetooth;
    m_evtConnectResponse.Reset();
    if (bluetooth) m_connectPending.store(true);
    uint8_t message[kConnectionMessageSize];
    BuildConnectMessage(connId, message);
    short result = ERR_CANNOT_DETERMINE_BAUD_RATE;
    bool keepPending = false;
    // The wait runs only after a complete write; a short write or a time-out leaves the preset
    // error in place.
    if (m_port.WriteConnectMessage(message, sizeof(message)) == static_cast<int>(sizeof(message)) &&
        m_evtConnectResponse.Wait(m_responseWaitMs) == 0) {
        uint8_t answered = m_connectedId.load();
        if (answered == 5) {
            m_connectedId.store(0);
            result = ERR_CONNECT_ID_FIVE;
            keepPending = true;
        } else if (answered != 0) {
            // The answer may differ from the requested ID. For 207 it is 207 itself while the
            // adapter searches, or for example 233 when the rate of 250000 was found at once.
            int row = m_table.FindConnection(answered);
            if (row >= 0) {
                m_table.SetActive(static_cast<size_t>(row), true);
                // The text "0" marks an autobaud row, so its activation means that the search is
                // still running.
                bool rateKnown = strcmp(m_table.Baud(static_cast<size_t>(row)), "0") != 0;
                if (m_kind == LinkKind::kWifi && rateKnown) m_protocolConnected.store(true);
                // Still searching: the resolution clears the pending flag.
                keepPending = !rateKnown;
                Activated(static_cast<size_t>(row));
                result = 0;
            }
        }
    }
    if (bluetooth && !keepPending) m_connectPending.store(false);
    return result;
}

void ConnectionControl::SetByteTime(int channel, int32_t value) {
    // Channels count from 1 and the array from 0; a channel outside 1 to 4 is dropped before it
    // can index the array.
    if (channel >= 1 && channel <= 4) m_byteTime[channel - 1].store(value);
}

int32_t ConnectionControl::ByteTime(int channel) const {
    return channel >= 1 && channel <= 4 ? m_byteTime[channel - 1].load() : 0;
}

void ConnectionControl::HandleConnectProtocolResponse(const uint8_t* message, size_t size) {
    // Data bytes 0 to 3: 02, a byte not used, the connection ID, the status.
    if (message == nullptr || size < 8) return;
    // The length is little-endian and its top bit is masked off. Both checks are needed: size
    // covers the 4 header and 4 data bytes read here, and length is what the message itself
    // claims.
    size_t length = static_cast<size_t>(message[2] | (message[3] << 8)) & 0x7FFF;
    if (length < 4 || message[4] != 0x02) return;
    uint8_t connId = message[6];
    uint8_t status = message[7];

    // These statuses are refusals. The waiting connect is signalled with ID 0, so it fails at once
    // instead of running into its time-out. Past this point the status is 0 to 5 or 254, which
    // keeps the later index status - 1 within 0 to 4.
    if (InRange(status, 6, 253) || status == 255) {
        m_connectedId.store(0);
        m_evtConnectResponse.Signal();
        return;
    }
    // Stored before the event is signalled, because the waiting thread loads the ID as soon as it
    // wakes.
    m_connectedId.store(connId);

    if (InRange(connId, 199, 207)) {
        if (status == 254) {
            // The search has begun: from here its result must wait until SetProtocolCount signals
            // that the client was counted.
            m_autobaudEvent.Reset();
        } else {
            // Gives the client up to 1000 ms to be counted on the autobaud row. MoveAutobaud
            // shifts one count, so moving first would give the found row a count of its own and
            // then a second one when the client is counted there.
            m_autobaudEvent.Wait(1000);
        }
    }

    // Fixed-rate IDs finish here. The byte time is set before the signal, so it is in place when
    // the connect returns.
    for (const ByteTimeRow& row : kByteTimeRows) {
        for (size_t i = 0; i < 5; ++i) {
            if (row.ids[i] == connId) {
                SetByteTime(row.channel, kFixedByteTime[i]);
                m_evtConnectResponse.Signal();
                return;
            }
        }
    }

    const AutobaudRow* autobaud = FindAutobaudRow(connId);
    if (autobaud == nullptr) {
        m_evtConnectResponse.Signal();
        return;
    }
    uint8_t& marker = m_autobaudMarker[autobaud->channel - 1];
    if (status == 254) {
        // Remembers that the connect call is being answered now with the autobaud ID, so the later
        // result has to move the row itself.
        marker = connId;
        m_evtConnectResponse.Signal();
        return;
    }
    if (status == 0) {
        m_connectedId.store(0);
        m_evtConnectResponse.Signal();
        return;
    }
    uint8_t found = autobaud->found[status - 1];
    // Replaces the autobaud ID by the fixed-rate one. For ID 207 and status 2 this is 233, and the
    // byte time of channel 1 becomes 32.
    m_connectedId.store(found);
    if (autobaud->setsByteTime) SetByteTime(autobaud->channel, kStatusByteTime[status - 1]);
    if (marker == connId) {
        // The search the adapter reported as running has ended: nobody waits.
        marker = 0;
        m_table.MoveAutobaud(connId, found);
        if (m_kind == LinkKind::kWifi) m_protocolConnected.store(true);
        int row = m_table.FindConnection(found);
        if (row >= 0) Activated(static_cast<size_t>(row));
        m_connectPending.store(false);
    } else {
        // The result came without a search reported as running, so the connect call is still
        // waiting and activates the found row itself.
        m_evtConnectResponse.Signal();
    }
}

void ConnectionControl::SetProtocolCount(int32_t protocol, int on) {
    int32_t mapped = TableProtocol(protocol);
    int row = m_table.FindActive(mapped);
    if (row >= 0) {
        if (on) {
            m_table.AddClients(static_cast<size_t>(row), 1);
        } else {
            uint8_t adapterProtocol = 0;
            // True only for the last client. The row is already inactive by then, and the message
            // is posted after the table's lock is released.
            if (m_table.CountOut(static_cast<size_t>(row), &adapterProtocol)) {
                uint8_t message[kConnectionMessageSize];
                BuildDisconnectMessage(adapterProtocol, message);
                m_port.PostDisconnectMessage(message, sizeof(message));
            }
        }
    }
    // Signalled even when no row matched or a client was counted out, which releases a receive
    // thread waiting in HandleConnectProtocolResponse.
    m_autobaudEvent.Signal();
}

// The pointer leads into the table and needs no freeing. While an autobaud search runs the text is
// "0", and it changes to the found rate's text once the row has moved.
const char* ConnectionControl::GetProtocolSpeed(int32_t protocol) const {
    int row = m_table.FindActive(TableProtocol(protocol));
    return row >= 0 ? m_table.Baud(static_cast<size_t>(row)) : nullptr;
}

}  // namespace velko_link

namespace velko_wifi {
// Each link kind has its own set of three, so a connection active on WiFi neither blocks nor
// answers one on Bluetooth.
velko_link::ConnectionTable gConnections;
DEvent gEvtConnectResponse(false, false);
// 0 means that no ID is connected; the response handler writes it and the connect calls read it
// after the event.
std::atomic<uint8_t> gConnectedID{0};
}  // namespace velko_wifi

namespace velko_bt {
velko_link::ConnectionTable gConnections;
DEvent gEvtConnectResponse(false, false);
std::atomic<uint8_t> gConnectedID{0};
}  // namespace velko_bt
