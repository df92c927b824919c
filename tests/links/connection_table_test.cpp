/*
 * Checks the table of adapter connections row by row, then drives the activation logic on top of
 * it through scripted adapter answers. A request enters through ActivateConnectionLink or Support,
 * goes out as a connect message through the port interface, and its answer comes back through
 * HandleConnectProtocolResponse, which decides the rows that become active. The Activation fixture
 * is itself that port and answers inside the write call, so most tests need no second thread; one
 * test answers from a real receive thread instead. Table, event and connected ID are shared
 * between test and control, which is how effects are observed.
 */
#include "links/connection_table.h"

#include <cstring>
#include <cwchar>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture_scope.h"

namespace {

using namespace velko_link;
using Bytes = std::vector<uint8_t>;

// The fixed part of one table row. DevProto looks up adapterProtocol from protocol and VkProto
// goes the other way, while connId is the ID that the connect message carries.
struct ExpectedRow {
    int connId;
    int protocol;
    int adapterProtocol;
    const char* baud;
};

// Every row in table order.
std::vector<ExpectedRow> ExpectedRows() {
    // Order matters as much as content, because look-ups stop at the first match. Protocol 27
    // occurs in several of these rows and again in the last set below, and row 0 decides that its
    // plain look-up gives 234.
    std::vector<ExpectedRow> rows = {
        {175, 27, 234, "125000"}, {174, 28, 235, "125000"}, {210, 27, 234, "50000"}, {209, 28, 235, "50000"},
        {180, 27, 236, "33333"},  {179, 28, 237, "33333"},  {212, 22, 212, ""},      {213, 21, 238, "160"},
    };
    // Six connections that share one protocol pair and differ only in baud rate; ids[i] belongs to
    // rates[i].
    struct Set { int protocol, adapterProtocol, ids[6]; };
    const Set sets[] = {
        {3, 255, {201, 214, 215, 216, 181, 190}},  {13, 245, {200, 217, 218, 219, 182, 191}},
        {16, 242, {199, 220, 221, 222, 183, 192}}, {18, 241, {204, 223, 224, 225, 184, 193}},
        {19, 240, {203, 226, 227, 228, 185, 194}}, {20, 239, {202, 229, 230, 231, 186, 195}},
        {28, 176, {149, 154, 155, 156, 143, 146}}, {3, 255, {207, 232, 233, 234, 187, 196}},
        {13, 245, {206, 235, 236, 237, 188, 197}}, {16, 242, {205, 238, 239, 240, 189, 198}},
        {27, 208, {150, 157, 158, 159, 144, 147}},
    };
    // Rate "0" marks the autobaud row that leads each set. For the first set this gives 201 "0",
    // 214 "125000", 215 "250000", 216 "500000", 181 "666666" and 190 "1000000".
    const char* rates[] = {"0", "125000", "250000", "500000", "666666", "1000000"};
    for (const Set& s : sets)
        for (int i = 0; i < 6; ++i) rows.push_back({s.ids[i], s.protocol, s.adapterProtocol, rates[i]});
    rows.push_back({244, 8, 244, "9600"});
    rows.push_back({211, 24, 211, ""});
    rows.push_back({177, 26, 177, ""});
    // Eight connection IDs share one protocol pair and rate here, so only the ID tells these rows
    // apart.
    for (int id : {247, 160, 161, 162, 163, 164, 165, 166}) rows.push_back({id, 15, 247, "10400"});
    rows.push_back({248, 11, 248, "8192"});
    rows.push_back({249, 12, 249, "9600"});
    for (int id : {250, 167, 168, 169, 170, 171, 172, 173}) rows.push_back({id, 9, 250, "10400"});
    rows.push_back({251, 10, 251, "41600"});
    rows.push_back({252, 2, 252, "10400"});
    rows.push_back({253, 6, 253, "7812.5"});
    rows.push_back({254, 1, 254, "9600"});
    rows.push_back({16, 23, 16, ""});
    rows.push_back({10, 128, 10, ""});
    rows.push_back({178, 25, 178, ""});
    return rows;
}

TEST(ConnectionTableRows, EveryRowInOrderInactiveWithCountZero) {
    ConnectionTable table;
    std::vector<ExpectedRow> expected = ExpectedRows();
    // 8 single rows, 11 sets of 6 and 28 rows after them make 102. This must be an ASSERT, since
    // the loop below indexes expected by kConnectionRows.
    ASSERT_EQ(expected.size(), kConnectionRows);
    for (size_t i = 0; i < kConnectionRows; ++i) {
        ConnectionEntry row = table.Row(i);
        EXPECT_EQ(row.connId, expected[i].connId) << "row " << i;
        EXPECT_EQ(row.protocol, expected[i].protocol) << "row " << i;
        EXPECT_EQ(row.adapterProtocol, expected[i].adapterProtocol) << "row " << i;
        EXPECT_STREQ(row.baud, expected[i].baud) << "row " << i;
        EXPECT_EQ(row.active, 0);
        EXPECT_EQ(row.clientCount, 0);
    }
    // Both link kinds start from the same rows.
    for (size_t i = 0; i < kConnectionRows; ++i) {
        EXPECT_EQ(velko_wifi::gConnections.Row(i).connId, velko_bt::gConnections.Row(i).connId);
    }
}

TEST(ConnectionTableRows, LookUpsTakeTheFirstMatchingRow) {
    ConnectionTable table;
    EXPECT_EQ(table.DevProto(27, false), 234);  // row 0
    // With the second argument true only active rows count, and a new table has none. A miss gives
    // 0 from DevProto but 255 from VkProto.
    EXPECT_EQ(table.DevProto(27, true), 0);
    EXPECT_EQ(table.VkProto(255, false), 3);
    EXPECT_EQ(table.VkProto(255, true), 255);
    EXPECT_EQ(table.DevProto(0, false), 0);  // no J1939 row
    // 157 is the 125000 row of the last set, protocol 27 with adapter protocol 208. Once it is
    // active, the active-only look-up passes over the earlier inactive rows of protocol 27 and
    // finds 208 instead of 234.
    table.SetActive(static_cast<size_t>(table.FindConnection(157)), true);
    EXPECT_EQ(table.DevProto(27, true), 208);
    EXPECT_EQ(table.VkProto(208, true), 27);
}

// The adapter as the activation sees it: connect messages are answered with
// scripted responses, delivered as the link's receive thread would.
class Activation : public ::testing::Test, public IConnectionPort {
protected:
    // Replaces the control but keeps the table, event and connected ID, so a test can change the
    // link kind or drop the control's internal state without losing its rows.
    void Make(LinkKind kind) {
        m_control.reset(new ConnectionControl(kind, m_table, m_event, m_connectedId, *this, 100));
    }
    void SetUp() override { Make(LinkKind::kWifi); }

    int WriteConnectMessage(const uint8_t* message, size_t length) override {
        m_written.emplace_back(message, message + length);
        // The answers arrive before the write returns, on the activating thread. The control
        // therefore has to accept an answer that comes before it starts waiting, and must not hold
        // a non-recursive lock here that the response handler also takes.
        for (const Bytes& response : m_responses) Respond(response);
        // A script serves one write only; a later connect message goes unanswered unless the test
        // queues more.
        m_responses.clear();
        // One byte less than asked stands for an incomplete write. The scripted answers have been
        // delivered by then, so the control must refuse even when an accepting answer has come.
        return m_writeShort ? static_cast<int>(length) - 1 : static_cast<int>(length);
    }
    void PostDisconnectMessage(const uint8_t* message, size_t length) override {
        m_posted.emplace_back(message, message + length);
    }
    void OnConnectionActivated(uint8_t adapterProtocol) override { m_activated.push_back(adapterProtocol); }
    bool LinkOnline() const override { return !m_offline; }

    void Respond(const Bytes& response) { m_control->HandleConnectProtocolResponse(response.data(), response.size()); }
    static Bytes Response(int connId, int status) {
        // Byte 2 holds the number of data bytes after the four-byte header, here 4: two fixed
        // bytes, the connection ID and the status.
        return {0x02, 0x00, 0x04, 0x00, 0x02, 0x00, static_cast<uint8_t>(connId), static_cast<uint8_t>(status)};
    }
    // Puts rows into the active state directly, without any connect message. Each ID must have a
    // row, because the result of FindConnection is used as an index unchecked.
    void SetActive(std::initializer_list<int> ids, int count = 0) {
        for (int id : ids) {
            size_t row = static_cast<size_t>(m_table.FindConnection(static_cast<uint8_t>(id)));
            m_table.SetActive(row, true);
            m_table.AddClients(row, count);
        }
    }
    bool IsActive(int id) { return m_table.IsActive(static_cast<size_t>(m_table.FindConnection(static_cast<uint8_t>(id)))); }
    int Count(int id) { return m_table.Row(static_cast<size_t>(m_table.FindConnection(static_cast<uint8_t>(id)))).clientCount; }

    // The control works on these three objects, so they are declared before m_control and
    // destroyed after it.
    ConnectionTable m_table;
    DEvent m_event;
    std::atomic<uint8_t> m_connectedId{0};
    std::unique_ptr<ConnectionControl> m_control;
    // Answers queued for the next connect message.
    std::vector<Bytes> m_responses;
    bool m_writeShort = false;
    bool m_offline = false;
    std::vector<Bytes> m_written;
    std::vector<Bytes> m_posted;
    std::vector<uint8_t> m_activated;
};

// One activation attempt: the rows active beforehand, the adapter's scripted answers, and the
// expected result, traffic and rows afterwards.
struct ActivationCase {
    const char* name;
    std::vector<int> activeBefore;
    int connId;
    std::vector<std::pair<int, int>> responses;  // connection ID, status
    bool writeShort;
    // 0 is success. Refused fixed-rate requests give 149 and refused autobaud requests 603, except
    // 149 when the autobaud row itself is already active. An answer carrying ID 5 gives 900 for
    // both.
    short result;
    // Whether exactly one connect message must have been written; false means the control decided
    // from the table or the link state alone.
    bool sent;
    std::vector<int> activeAfter;
    std::vector<int> inactiveAfter;
    // The default lets the cases that don't concern reconnecting leave this field out.
    bool offline = false;  // the link is reconnecting
};

TEST_F(Activation, Cases) {
    // Clashes go by adapter protocol: 214 and 232 are in different sets but both use 255, while
    // 201 and 217 use 255 and 245 and can be active together. For an autobaud request the status
    // names the found rate: 201 answered with 2 activates 215 (250000). It is not simply a column
    // number, since 207 answered with 5 activates 187, the 666666 row in column 4. Status 0
    // accepts a fixed rate but refuses an autobaud request, and 254 leaves the autobaud row itself
    // active while the search goes on.
    const ActivationCase cases[] = {
        {"fixed baud accepted", {}, 215, {{215, 0}}, false, 0, true, {215}, {}},
        {"fixed baud: statuses 1 to 5 and 254 accept too", {}, 215, {{215, 3}}, false, 0, true, {215}, {}},
        {"active connection: nothing sent", {215}, 215, {}, false, 0, false, {215}, {}},
        {"no row with that ID", {}, 7, {}, false, 149, false, {}, {}},
        {"channel-1 autobaud active clashes with CAN 250000", {201}, 215, {}, false, 149, false, {201}, {215}},
        {"channel-1 autobaud active lets CAN_CH2 proceed", {201}, 217, {{217, 0}}, false, 0, true, {201, 217}, {}},
        {"channel-1 autobaud clashes with its ISO15765", {204}, 224, {}, false, 149, false, {204}, {224}},
        {"same adapter protocol clashes", {214}, 232, {}, false, 149, false, {214}, {232}},
        {"connect not written whole", {}, 215, {{215, 0}}, true, 149, true, {}, {215}},
        {"no response in time", {}, 215, {}, false, 149, true, {}, {215}},
        {"response for another ID", {}, 215, {{216, 0}}, false, 149, true, {}, {215, 216}},
        {"response with ID 5", {}, 215, {{5, 0}}, false, 900, true, {}, {215}},
        {"refusing status 7", {}, 215, {{215, 7}}, false, 149, true, {}, {215}},
        {"autobaud with the first CAN set active", {215}, 201, {}, false, 0, false, {215}, {201}},
        {"autobaud with the second CAN set active", {233}, 201, {}, false, 603, false, {233}, {201}},
        {"autobaud with an autobaud row active", {201}, 201, {}, false, 149, false, {201}, {}},
        {"autobaud with an ISO15765 set active", {224}, 204, {}, false, 0, false, {224}, {204}},
        {"autobaud answered at once", {}, 201, {{201, 2}}, false, 0, true, {215}, {201}},
        {"autobaud answered at once, second set", {}, 207, {{207, 5}}, false, 0, true, {187}, {207}},
        {"autobaud still searching", {}, 201, {{201, 254}}, false, 0, true, {201}, {215}},
        {"autobaud refused", {}, 201, {{201, 0}}, false, 603, true, {}, {201}},
        {"autobaud refused with status 7", {}, 203, {{203, 7}}, false, 603, true, {}, {203}},
        {"autobaud unanswered", {}, 202, {}, false, 603, true, {}, {202}},
        {"autobaud not written whole", {}, 202, {{202, 1}}, true, 603, true, {}, {202, 229}},
        {"autobaud answered with ID 5", {}, 201, {{5, 1}}, false, 900, true, {}, {201}},
        {"WiFi activates 150 as a standard connection", {}, 150, {{150, 254}}, false, 0, true, {150}, {}},
        {"WiFi standard 150 answered with a found rate", {}, 150, {{150, 1}}, false, 149, true, {}, {150, 157}},
        // While the link reconnects nothing may be written onto the new
        // connection before the adapter has answered its reset.
        {"link offline: standard connect refused", {}, 215, {{215, 0}}, false, 149, false, {}, {215}, true},
        {"link offline: autobaud connect refused", {}, 201, {{201, 2}}, false, 603, false, {}, {201, 215}, true},
        {"link offline: an active connection still answers 0", {215}, 215, {}, false, 0, false, {215}, {}, true},
        {"link offline: a clash still answers 149", {214}, 232, {}, false, 149, false, {214}, {232}, true},
    };
    for (const ActivationCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_table.Clear();
        m_written.clear();
        m_connectedId.store(0);
        // A new control for each case drops what the last one left behind, such as the autobaud
        // search still open after an answer of 254.
        Make(LinkKind::kWifi);
        for (int id : c.activeBefore) SetActive({id});
        for (const auto& r : c.responses) m_responses.push_back(Response(r.first, r.second));
        m_writeShort = c.writeShort;
        m_offline = c.offline;
        EXPECT_EQ(m_control->ActivateConnectionLink(static_cast<uint8_t>(c.connId)), c.result);
        ASSERT_EQ(m_written.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            // Three data bytes follow the header, the last being the requested connection ID. For
            // autobaud that is the ID of the autobaud row, not of a rate.
            EXPECT_EQ(m_written[0], (Bytes{0x02, 0x00, 0x03, 0x00, 0x02, 0x00, static_cast<uint8_t>(c.connId)}));
        }
        for (int id : c.activeAfter) EXPECT_TRUE(IsActive(id)) << id;
        for (int id : c.inactiveAfter) EXPECT_FALSE(IsActive(id)) << id;
        // Cases that send nothing, such as those with the link offline, leave their answers
        // queued, and these would otherwise answer the next case.
        m_responses.clear();
    }
}

TEST_F(Activation, ConnectedIdFiveIsClearedAndTheWiFiLogsTheActivation) {
    velko_test::LogCaptureScope capture;
    m_responses.push_back(Response(5, 0));
    EXPECT_EQ(m_control->ActivateConnectionLink(215), 900);
    // The 5 from the answer must not remain as the connected ID. The logged 0xd7 below is the
    // requested ID, 13 * 16 + 7 = 215.
    EXPECT_EQ(m_connectedId.load(), 0);
    EXPECT_EQ(capture.Texts("debug_tag"), std::vector<std::string>{"ActivateConnectionLink ID = 0xd7"});
}

TEST_F(Activation, ShortConnectResponsesAreIgnored) {
    // Two data bytes only: no connection ID or status to read.
    Bytes shortResponse = {0x02, 0x00, 0x02, 0x00, 0x02, 0x00, 215, 0};
    // The buffer does hold 215 and 0 where an ID and status would be, but the length field counts
    // only two data bytes. The handler must go by that field, not by the buffer size.
    m_responses.push_back(shortResponse);
    EXPECT_EQ(m_control->ActivateConnectionLink(215), 149);
    EXPECT_FALSE(IsActive(215));
    // Three data bytes reach as far as the ID but hold no status, so the ID must not be stored
    // either.
    Bytes three = {0x02, 0x00, 0x03, 0x00, 0x02, 0x00, 215};
    Respond(three);
    EXPECT_EQ(m_connectedId.load(), 0);
    // A null pointer with a plausible size, and below it a message that announces four data bytes
    // but holds one. Both calls pass by returning without touching memory outside the message.
    m_control->HandleConnectProtocolResponse(nullptr, 8);
    Bytes truncated = {0x02, 0x00, 0x04, 0x00, 0x02};
    m_control->HandleConnectProtocolResponse(truncated.data(), truncated.size());
}

TEST_F(Activation, AutobaudSearchMovesTheClientToTheFoundRate) {
    m_responses.push_back(Response(201, 254));
    ASSERT_EQ(m_control->ActivateConnectionLink(201), 0);
    EXPECT_TRUE(IsActive(201));
    EXPECT_FALSE(m_control->ProtocolConnected());  // baud text "0"
    // The second argument 1 adds a client and 0 removes one. The client has to be counted before
    // the final answer below, because the handler waits for that before it moves the count to the
    // found row.
    m_control->SetProtocolCount(RP1210_PROTOCOL(0), 1);  // a J1939 client counts on CAN
    EXPECT_EQ(Count(201), 1);
    // The adapter found 250000 bit/s.
    Respond(Response(201, 2));
    EXPECT_TRUE(IsActive(215));
    EXPECT_EQ(Count(215), 1);
    EXPECT_FALSE(IsActive(201));
    EXPECT_EQ(Count(201), 0);
    EXPECT_TRUE(m_control->ProtocolConnected());
    EXPECT_EQ(m_connectedId.load(), 215);
    EXPECT_STREQ(m_control->GetProtocolSpeed(RP1210_PROTOCOL(0)), "250000");
    // The marker is clear: a repeated final answer is signalled, not moved.
    Respond(Response(201, 2));
    EXPECT_EQ(Count(215), 1);
}

TEST(ActivationThreads, ResponsesFromTheReceiveThreadCompleteAnAutobaudSearch) {
    ConnectionTable table;
    DEvent event;
    std::atomic<uint8_t> connectedId{0};
    // Does not override LinkOnline or OnConnectionActivated, so the interface's defaults apply.
    // The link must count as online by default, or the activation below would give 603.
    struct Port : IConnectionPort {
        // Atomic because the activating thread raises it while the receive thread polls it.
        std::atomic<int> writes{0};
        int WriteConnectMessage(const uint8_t*, size_t n) override {
            ++writes;
            return static_cast<int>(n);
        }
        void PostDisconnectMessage(const uint8_t*, size_t) override {}
    } port;
    ConnectionControl control(LinkKind::kWifi, table, event, connectedId, port, 5000);
    auto respond = [&control](int connId, int status) {
        Bytes r = {0x02, 0x00, 0x04, 0x00, 0x02, 0x00, static_cast<uint8_t>(connId), static_cast<uint8_t>(status)};
        control.HandleConnectProtocolResponse(r.data(), r.size());
    };
    std::atomic<bool> finalHandled{false};
    // Plays the link's receive thread: it answers only after the connect message is out, then
    // delivers the final answer at once, possibly before ActivateConnectionLink has returned.
    std::thread receive([&] {
        while (port.writes.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        respond(201, 254);  // still searching
        // The final answer waits for the client to be counted in.
        respond(201, 3);
        finalHandled = true;
    });
    EXPECT_EQ(control.ActivateConnectionLink(201), 0);
    // The final answer may already be in the handler, but 201 has to stay active until the client
    // is counted on the next line.
    EXPECT_TRUE(table.IsActive(static_cast<size_t>(table.FindConnection(201))));
    control.SetProtocolCount(RP1210_PROTOCOL(3), 1);
    // The table is checked only after the join, when the move from 201 to 216 (status 3, 500000)
    // is complete.
    receive.join();
    EXPECT_TRUE(finalHandled.load());
    int found = table.FindConnection(216);
    EXPECT_TRUE(table.IsActive(static_cast<size_t>(found)));
    EXPECT_EQ(table.Row(static_cast<size_t>(found)).clientCount, 1);
    EXPECT_FALSE(table.IsActive(static_cast<size_t>(table.FindConnection(201))));
}

TEST_F(Activation, ByteTimesFromFixedRateAndAutobaudResponses) {
    // The byte times checked here equal eight bit times in microseconds: 8 / 666666 s is 12 for
    // the found row 187, and 8 / 250000 s is 32 for the fixed row 236.
    m_responses.push_back(Response(207, 5));
    ASSERT_EQ(m_control->ActivateConnectionLink(207), 0);
    EXPECT_TRUE(IsActive(187));
    EXPECT_EQ(m_control->ByteTime(1), 12);
    m_responses.push_back(Response(236, 0));
    ASSERT_EQ(m_control->ActivateConnectionLink(236), 0);
    EXPECT_EQ(m_control->ByteTime(2), 32);
    m_responses.push_back(Response(216, 0));  // first CAN sets leave the byte time alone
    ASSERT_EQ(m_control->ActivateConnectionLink(230), 149);  // 230 is ISO15765_CH3, answered for 216
    EXPECT_EQ(m_control->ByteTime(3), 0);
}

TEST_F(Activation, BluetoothAutobaudOnChannelFourAndPendingFlag) {
    // On this link kind 150 is an autobaud connection, whereas the WiFi cases above treat it as a
    // standard one. Status 1 therefore activates 157 at 125000, with a byte time of 8 / 125000 s =
    // 64 microseconds.
    Make(LinkKind::kBluetooth);
    EXPECT_TRUE(m_control->ConnectPending());  // starts pending
    EXPECT_TRUE(m_control->IsAutobaudResponse(150));
    m_responses.push_back(Response(150, 1));
    ASSERT_EQ(m_control->ActivateConnectionLink(150), 0);
    EXPECT_TRUE(IsActive(157));
    EXPECT_EQ(m_control->ByteTime(4), 64);
    EXPECT_FALSE(m_control->ConnectPending());
    // The port is told the adapter protocol, 208 for this set, and not the connection ID.
    EXPECT_EQ(m_activated, std::vector<uint8_t>{208});

    m_responses.push_back(Response(5, 0));
    EXPECT_EQ(m_control->ActivateConnectionLink(254), 900);
    // The first activation cleared the flag, so it was this failed attempt that set it again.
    EXPECT_TRUE(m_control->ConnectPending());  // left set after ID 5
}

struct SupportCase {
    const wchar_t* params;
    int wifi;       // the WiFi link's answer
    int bluetooth;  // the Bluetooth link's answer
};

// Only the adapter answers 215. The WiFi link shares its device when it has
// nothing to activate and activates the low byte whatever bit 15 says; the
// Bluetooth link refuses those. A refused activation refuses the device on
// both.
TEST_F(Activation, SupportAnswersByLinkKind) {
    // Empty fields are skipped, so ",215" still finds 215, while ",," holds nothing to activate.
    // 32983 is 32768 + 215, bit 15 with low byte 215; 33023 is 32768 + 255, and no row has the ID
    // 255.
    const SupportCase cases[] = {
        {nullptr, 1, 0},    {L"", 1, 0},     {L",,", 1, 0},        {L"7", 0, 0},  {L"-1", 0, 0},
        {L"33023", 0, 0},   {L"32983", 1, 0}, {L"215,J1939", 1, 1}, {L",215", 1, 1},
    };
    for (LinkKind kind : {LinkKind::kWifi, LinkKind::kBluetooth}) {
        for (const SupportCase& c : cases) {
            m_table.Clear();
            Make(kind);
            // Queued for every case, although those that send no connect message never use it; the
            // clear at the end of the loop keeps it from piling up.
            m_responses.push_back(Response(215, 0));
            const int expected = kind == LinkKind::kWifi ? c.wifi : c.bluetooth;
            EXPECT_EQ(m_control->Support(2, c.params, nullptr), expected)
                << (kind == LinkKind::kWifi ? "wifi " : "bluetooth ")
                << (c.params ? std::string(c.params, c.params + wcslen(c.params)) : std::string("null"));
            m_responses.clear();
        }
    }
}

TEST_F(Activation, ClientCountsAndDisconnect) {
    // Starts with one client, so the count runs 1, 2, 1, 0 through the calls below, and only the
    // step to 0 disconnects.
    SetActive({216}, 1);
    m_control->SetProtocolCount(RP1210_PROTOCOL(0), 1);  // J1939 counts on CAN
    EXPECT_EQ(Count(216), 2);
    m_control->SetProtocolCount(RP1210_PROTOCOL(0), 0);
    EXPECT_TRUE(m_posted.empty());
    EXPECT_TRUE(IsActive(216));
    m_control->SetProtocolCount(RP1210_PROTOCOL(0), 0);
    ASSERT_EQ(m_posted.size(), 1u);
    // The last data byte is the adapter protocol 255 of row 216, not the connection ID, which
    // would be 0xD8.
    EXPECT_EQ(m_posted[0], (Bytes{0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0xFF}));
    EXPECT_FALSE(IsActive(216));
    // No active row any more: nothing happens but the autobaud event.
    m_control->AutobaudEvent().Reset();
    m_control->SetProtocolCount(RP1210_PROTOCOL(3), 0);
    EXPECT_EQ(m_posted.size(), 1u);
    EXPECT_EQ(m_control->AutobaudEvent().Wait(0), 0);
    // A count below 0 stays there and sends nothing.
    SetActive({254}, 0);
    m_control->SetProtocolCount(RP1210_PROTOCOL(1), 0);
    // Going from 0 to -1 is not reaching 0, so no disconnect is posted and the row stays active.
    EXPECT_EQ(Count(254), -1);
    EXPECT_TRUE(IsActive(254));
    EXPECT_EQ(m_posted.size(), 1u);
}

TEST_F(Activation, ProtocolSpeeds) {
    // With no active row the answer is a null pointer, which differs from the empty text that an
    // active row without a rate gives below.
    EXPECT_EQ(m_control->GetProtocolSpeed(RP1210_PROTOCOL(14)), nullptr);
    // 218 is the 250000 row of protocol 13, and 16 is the row of protocol 23, whose baud text is
    // empty.
    SetActive({218, 16});
    EXPECT_STREQ(m_control->GetProtocolSpeed(RP1210_PROTOCOL(14)), "250000");  // J1939_CH2 on CAN_CH2
    EXPECT_STREQ(m_control->GetProtocolSpeed(RP1210_PROTOCOL(13)), "250000");
    EXPECT_STREQ(m_control->GetProtocolSpeed(RP1210_PROTOCOL(4)), "");  // OBDII on NULL
}

}  // namespace
