// The client ioctls through a family library against the adapter
// simulator: the requests on the wire, the adapter's replies and their
// time-outs, error replies, the bus statistics answered locally or by the
// adapter, automatic identification, the K-line initialisations, and one
// client ioctl at a time.
// The libraries are loaded from VELKO_TEST_LIBRARY_DIR.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "command_session.h"

namespace {

using namespace velko_test;

// The J2534-style records of the client ioctls.
struct Pair {
    uint32_t parameter;
    uint32_t value;
};
// The caller owns the array. With a count of 1 and null pairs the configuration ioctls answer 601;
// with a count of 0 and a valid pointer, the get answers 0.
struct PairList {
    uint32_t count;
    Pair* pairs;
};
// As an output, count goes in as the room in bytes and comes back as the number written, 0 after
// the failures checked here. The tests therefore set it again before a call that needs the full
// room.
struct ByteArray {
    uint32_t count;
    uint8_t* bytes;
};

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time cannot upset the time-out checks;
// fractions of a millisecond are cut off.
long MsSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// GoogleTest builds a new fixture, and with it a new CommandSession, for each test. The assertion
// in SetUp keeps a test's body from running when the session did not start.
class ClientIoctls : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_session.started); }
    // The output stays null for ioctls that take just an input or, like the configuration get,
    // write their answer into the input list.
    short Ioctl(short client, unsigned long id, void* input, void* output = nullptr)
    {
        return m_session.ioctl(client, id, input, output);
    }

    CommandSession m_session;
};

// Numbers travel as four bytes, high byte first. Setting {22, 2} sends 04 02, the count 0 0 0 1,
// the ID 0 0 0 16 (hex) and the value 0 0 0 2; a get sends the count and the IDs without values.
TEST_F(ClientIoctls, ConfigurationSetAndGet)
{
    const short client = m_session.Open("J1939");
    size_t mark = m_session.Mark();
    Pair parity = {22, 2};
    PairList set = {1, &parity};
    ASSERT_EQ(Ioctl(client, 2, &set), 0);
    EXPECT_EQ(m_session.RawCommand({0x04, 0x02}, 3000, mark),
              (Bytes{0x04, 0x02, 0, 0, 0, 1, 0, 0, 0, 0x16, 0, 0, 0, 2}));
    Pair timing[2] = {{7, 0}, {22, 0}};
    PairList get = {2, timing};
    mark = m_session.Mark();
    ASSERT_EQ(Ioctl(client, 1, &get), 0);
    EXPECT_EQ(m_session.RawCommand({0x04, 0x01}, 3000, mark),
              (Bytes{0x04, 0x01, 0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0, 0x16}));
    // The entry went in as 0, so the 2 is the value set above, read back and stored in the
    // caller's own array beside its ID.
    EXPECT_EQ(timing[1].value, 2u);

    // Refused before anything is sent: values and IDs outside the tables.
    mark = m_session.Mark();
    // Each pair goes in a list of its own, so one refusal cannot hide another. ID 7 was readable
    // above; here it is the set with value 0 that is refused.
    Pair bad[] = {{7, 0}, {0x10013, 2}, {99, 1}};
    for (Pair& pair : bad) {
        PairList one = {1, &pair};
        EXPECT_EQ(Ioctl(client, 2, &one), 143) << pair.parameter;
    }
    Pair unknown = {99, 0};
    PairList getUnknown = {1, &unknown};
    EXPECT_EQ(Ioctl(client, 1, &getUnknown), 143);
    PairList none = {0, timing};
    EXPECT_EQ(Ioctl(client, 1, &none), 0);
    PairList nullPairs = {1, nullptr};
    EXPECT_EQ(Ioctl(client, 1, &nullPairs), 601);
    EXPECT_EQ(Ioctl(client, 2, nullptr), 601);
    EXPECT_EQ(Ioctl(client, 0x7777, &set), 600);
    // That nothing was sent can be judged only after a pause: a command still on its way would
    // otherwise be missed. The mark was taken before the first refused call, so the search covers
    // them all.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const Bytes& c : m_session.RawCommands(mark)) EXPECT_NE(c[0], 0x04);

    // The adapter's error reply carries the result.
    m_session.sim->SetCommandReply({0x04, 0x02}, {0xE1, 0x02, 0x8F});
    // 0x8F, the last byte of the scripted reply, is 143.
    EXPECT_EQ(Ioctl(client, 2, &set), 143);
    m_session.sim->SetCommandReply({0x04, 0x02}, {0x04, 0x02, 0x00});
    // This reply repeats the request's two bytes but ends in 0, and the call fails with 143 as
    // well.
    EXPECT_EQ(Ioctl(client, 2, &set), 143);
    EXPECT_EQ(m_session.disconnect(client), 0);
}

TEST_F(ClientIoctls, AnUnansweredRequestEndsAfterItsTimeOut)
{
    const short client = m_session.Open("J1939");
    // An empty reply makes the simulator leave the request unanswered, so the call runs into its
    // time-out.
    m_session.sim->SetCommandReply({0x04, 0x01}, {});
    Pair pair = {7, 0};
    PairList get = {1, &pair};
    const auto start = Clock::now();
    EXPECT_EQ(Ioctl(client, 1, &get), 283);
    // The bound sits a little under 3 s and proves that the call does not give up early; no upper
    // limit is checked.
    EXPECT_GE(MsSince(start), 2900);
    // A reply for another request is not taken for this one.
    m_session.sim->SetCommandReply({0x04, 0x01}, {0x04, 0x02, 0x01});
    EXPECT_EQ(Ioctl(client, 1, &get), 283);
    EXPECT_EQ(m_session.disconnect(client), 0);
}

TEST_F(ClientIoctls, BusStatisticsFromTheBusLoadRecordOrTheAdapter)
{
    const short j1939 = m_session.Open("J1939");
    size_t mark = m_session.Mark();
    // 0xDEAD marks a value nobody has written, which tells an entry left alone from one answered
    // with 0.
    Pair load[2] = {{80, 0xDEAD}, {81, 0xDEAD}};
    PairList local = {2, load};
    ASSERT_EQ(Ioctl(j1939, 0x10000, &local), 0);
    EXPECT_NE(load[0].value, 0xDEADu);
    EXPECT_EQ(load[0].parameter, 80u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const Bytes& c : m_session.RawCommands(mark)) EXPECT_NE(c[0], 0x06);
    // Other statistics go to the adapter tagged with the channel; the
    // caller's IDs stay as given.
    Pair other = {10, 0xDEAD};
    PairList asked = {1, &other};
    mark = m_session.Mark();
    EXPECT_EQ(Ioctl(j1939, 0x10000, &asked), 0);
    // After 06 come the ioctl number 0x10000, the count and the ID, four bytes each. ID 10 goes
    // out as 0x10A: the tag 1 sits in the byte above the ID. The tag must be gone from the list
    // afterwards, or the caller could not find its own IDs.
    EXPECT_EQ(m_session.RawCommand({0x06}, 3000, mark), (Bytes{0x06, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0x01, 0x0A}));
    EXPECT_EQ(other.parameter, 10u);
    EXPECT_EQ(other.value, 0u);
    PairList nullPairs = {1, nullptr};
    // Null pairs or a null list give 144 here, where the configuration ioctls answer 601.
    EXPECT_EQ(Ioctl(j1939, 0x10000, &nullPairs), 144);
    EXPECT_EQ(Ioctl(j1939, 0x10000, nullptr), 144);

    const short iso = m_session.Open("ISO15765");
    Pair total = {80, 0xDEAD};
    PairList fromAdapter = {1, &total};
    mark = m_session.Mark();
    EXPECT_EQ(Ioctl(iso, 0x10000, &fromAdapter), 0);
    // ID 80 was answered locally for the J1939 client; for this ISO15765 client the same ID goes
    // to the adapter, as 0x150.
    EXPECT_EQ(m_session.RawCommand({0x06}, 3000, mark), (Bytes{0x06, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0x01, 0x50}));
    EXPECT_EQ(total.parameter, 80u);
    // An adapter refusal: 144 and the caller's list untouched.
    m_session.sim->SetCommandReply({0x06, 0, 1, 0, 0}, {0x06, 0, 1, 0, 0, 0xFF, 0, 0, 0});
    total.value = 0xDEAD;
    EXPECT_EQ(Ioctl(iso, 0x10000, &fromAdapter), 144);
    EXPECT_EQ(total.parameter, 80u);
    EXPECT_EQ(total.value, 0xDEADu);

    // Clear: tagged IDs, no reply awaited; the load IDs cannot be cleared.
    Pair clear[2] = {{10, 0}, {11, 0}};
    PairList cleared = {2, clear};
    mark = m_session.Mark();
    EXPECT_EQ(Ioctl(iso, 0x10001, &cleared), 0);
    EXPECT_EQ(m_session.RawCommand({0x06, 0, 1, 0, 1}, 3000, mark),
              (Bytes{0x06, 0, 1, 0, 1, 0, 0, 0, 2, 0, 0, 0x01, 0x0A, 0, 0, 0x01, 0x0B}));
    EXPECT_EQ(clear[0].parameter, 10u);
    clear[1].parameter = 82;
    // One load ID spoils the whole list, although ID 10 beside it could be cleared before.
    EXPECT_EQ(Ioctl(iso, 0x10001, &cleared), 144);
    PairList noIds = {0, clear};
    // An empty list is refused here, while a configuration get with a count of 0 succeeds.
    EXPECT_EQ(Ioctl(iso, 0x10001, &noIds), 144);
    EXPECT_EQ(m_session.disconnect(iso), 0);
    EXPECT_EQ(m_session.disconnect(j1939), 0);

    // A protocol without a bus-load record leaves the load IDs unanswered.
    const short j1708 = m_session.Open("J1708");
    Pair none = {80, 0xDEAD};
    PairList unanswered = {1, &none};
    EXPECT_EQ(Ioctl(j1708, 0x10000, &unanswered), 144);
    EXPECT_EQ(none.value, 0xDEADu);
    EXPECT_EQ(m_session.disconnect(j1708), 0);
}

TEST_F(ClientIoctls, AutomaticIdentification)
{
    const short client = m_session.Open("J1939");
    uint8_t bytes[8] = {};
    ByteArray out = {sizeof bytes, bytes};
    uint8_t kind = 1;
    ASSERT_EQ(Ioctl(client, 0x10002, &kind, &out), 0);
    EXPECT_EQ(out.count, 1u);
    EXPECT_EQ(bytes[0], 4);
    // The call before left the count at 1, the length of its answer. Without the reset, the four
    // bytes of SIM1 would not have room.
    kind = 3;
    out.count = sizeof bytes;
    ASSERT_EQ(Ioctl(client, 0x10002, &kind, &out), 0);
    EXPECT_EQ(Bytes(bytes, bytes + out.count), (Bytes{'S', 'I', 'M', '1'}));
    kind = 0;
    out.count = sizeof bytes;
    ASSERT_EQ(Ioctl(client, 0x10002, &kind, &out), 0);
    EXPECT_EQ(out.count, 1u);
    kind = 4;
    // The count is still 1 from the last answer, so there is room, and 143 is due to the kind.
    EXPECT_EQ(Ioctl(client, 0x10002, &kind, &out), 143);
    out.count = 0;
    kind = 1;
    EXPECT_EQ(Ioctl(client, 0x10002, &kind, &out), 144);
    EXPECT_EQ(Ioctl(client, 0x10002, nullptr, &out), 601);
    ByteArray noBytes = {8, nullptr};
    EXPECT_EQ(Ioctl(client, 0x10002, &kind, &noBytes), 601);
    // A count the reply does not hold, and a kind-1 answer out of range.
    kind = 3;
    out.count = sizeof bytes;
    m_session.sim->SetCommandReply({0x06, 0, 1, 0, 2, 3}, {0x06, 0, 1, 0, 2, 3, 9, 'A', 'B'});
    // The scripted reply announces 9 bytes and holds two. The call fails with 283 and reports a
    // length of 0 instead of passing on the part that came.
    EXPECT_EQ(Ioctl(client, 0x10002, &kind, &out), 283);
    EXPECT_EQ(out.count, 0u);
    kind = 1;
    out.count = sizeof bytes;
    m_session.sim->SetCommandReply({0x06, 0, 1, 0, 2, 1}, {0x06, 0, 1, 0, 2, 1, 2});
    // A kind-1 reply has no length byte: the answer follows the kind directly. Here it is 2, which
    // is refused, while the 4 above was accepted.
    EXPECT_EQ(Ioctl(client, 0x10002, &kind, &out), 283);
    EXPECT_EQ(m_session.disconnect(client), 0);
}

TEST_F(ClientIoctls, KLineInitialisationsOfAKwp2000Client)
{
    const short j1939 = m_session.Open("J1939");
    uint8_t in[3] = {2, 0xC1, 0x33};
    ByteArray input = {3, in};
    uint8_t answer[16] = {};
    ByteArray output = {sizeof answer, answer};
    // The same input succeeds for the KWP2000 client below, so 143 comes from the client's
    // protocol and not from the bytes.
    EXPECT_EQ(Ioctl(j1939, 4, &input, &output), 143);
    EXPECT_EQ(Ioctl(j1939, 5, &input, &output), 143);
    EXPECT_EQ(m_session.disconnect(j1939), 0);

    const short client = m_session.Open("KWP2000");
    size_t mark = m_session.Mark();
    // The leading 2 is the header byte and is not sent. The checksum is 0xC1 + 0x33 = 0xF4.
    ASSERT_EQ(Ioctl(client, 5, &input, &output), 0);
    // The request carries the checksum of its bytes after the sub-command.
    EXPECT_EQ(m_session.RawCommand({0x04, 0x05}, 3000, mark), (Bytes{0x04, 0x05, 0xC1, 0x33, 0xF4}));
    // A received message: timestamp, the header byte, the response without
    // its checksum.
    EXPECT_EQ(Bytes(answer, answer + output.count), (Bytes{0, 0, 0, 0, 2, 0x83, 0xF1, 0x10, 0xC1, 0xEF, 0x8F}));
    output.count = 6;
    // The full answer has 11 bytes: four of timestamp, the header byte and six of response. With
    // room for 6 it is cut short and the call still succeeds.
    ASSERT_EQ(Ioctl(client, 5, &input, &output), 0);
    EXPECT_EQ(output.count, 6u);
    // Header byte above 4, not below the count, or a count of 0 or 1.
    for (const Bytes& bad : std::vector<Bytes>{{5, 1, 2, 3, 4, 5, 6}, {3, 1, 2}, {0}}) {
        // The first list has a header byte of 5, above 4; in the second, 3 is not below the count
        // of 3; the third has a count of 1. The copy is needed because ByteArray takes a pointer
        // to writable bytes.
        Bytes copy = bad;
        ByteArray badInput = {static_cast<uint32_t>(copy.size()), copy.data()};
        EXPECT_EQ(Ioctl(client, 5, &badInput, &output), 144);
    }
    ByteArray empty = {0, in};
    EXPECT_EQ(Ioctl(client, 5, &empty, &output), 144);
    ByteArray nullBytes = {3, nullptr};
    EXPECT_EQ(Ioctl(client, 5, &nullBytes, &output), 601);
    EXPECT_EQ(Ioctl(client, 5, nullptr, &output), 601);
    // A wrong checksum.
    m_session.sim->SetCommandReply({0x04, 0x05}, {0x04, 0x05, 0x83, 0xF1, 0x00});
    output.count = sizeof answer;
    // 0x83 + 0xF1 is 0x174, with the low byte 0x74, so the final 0x00 cannot be the checksum.
    EXPECT_EQ(Ioctl(client, 5, &input, &output), 283);
    EXPECT_EQ(output.count, 0u);

    // Five-baud: the key bytes.
    uint8_t address[1] = {0x33};
    ByteArray target = {1, address};
    output.count = sizeof answer;
    mark = m_session.Mark();
    // Unlike the fast initialisation, the request carries its count in four bytes and no checksum.
    ASSERT_EQ(Ioctl(client, 4, &target, &output), 0);
    EXPECT_EQ(m_session.RawCommand({0x04, 0x04}, 3000, mark), (Bytes{0x04, 0x04, 0, 0, 0, 1, 0x33}));
    EXPECT_EQ(Bytes(answer, answer + output.count), (Bytes{0x08, 0x08}));
    output.count = 1;
    // The two key bytes are not cut to fit: too little room is an error, and the count comes back
    // as 0.
    EXPECT_EQ(Ioctl(client, 4, &target, &output), 143);
    EXPECT_EQ(output.count, 0u);

    // K-line only.
    for (const auto& c : std::vector<std::pair<uint8_t, short>>{{0, 0}, {1, 602}, {2, 602}, {7, 143}}) {
        uint8_t value = c.first;
        ByteArray kLine = {1, &value};
        // Values 1 and 2 are refused with 602, but 7 with 143, so the two refusals must stay
        // apart.
        EXPECT_EQ(Ioctl(client, 6, &kLine), c.second) << int(c.first);
    }
    EXPECT_EQ(Ioctl(client, 6, nullptr), 601);
    EXPECT_EQ(m_session.disconnect(client), 0);
}

TEST_F(ClientIoctls, ProductionTestAndFirmwareUpdate)
{
    const short client = m_session.Open("J1939");
    EXPECT_EQ(m_session.Command(14, client, {225, 7}), 0);
    m_session.sim->SetCommandReply({0xE1}, {0xE1, 0x07, 0x8F});
    // 225 is 0xE1, the command byte the scripted reply is for, and the reply's 0x8F is returned as
    // 143.
    EXPECT_EQ(m_session.Command(14, client, {225, 7}), 143);
    EXPECT_EQ(m_session.Command(14, client, {225, 7, 0}), 144);
    // The WiFi link has no firmware update: impossible, 259.
    EXPECT_EQ(Ioctl(client, 0x20005, nullptr), 259);
    const short other = m_session.Open("CAN");
    // With a second client connected the same call answers 156 instead of 259: the check for other
    // clients comes before the link's own answer.
    EXPECT_EQ(Ioctl(client, 0x20005, nullptr), 156);
    EXPECT_EQ(m_session.disconnect(other), 0);
    EXPECT_EQ(m_session.disconnect(client), 0);
}

// A client ioctl waits at most 10 s for another one to end.
TEST_F(ClientIoctls, OneClientIoctlAtATime)
{
    const short kwp = m_session.Open("KWP2000");
    const short j1939 = m_session.Open("J1939");
    // Left without an answer, the five-baud request keeps the first ioctl busy long enough for the
    // second to run out of patience.
    m_session.sim->SetCommandReply({0x04, 0x04}, {});
    uint8_t address[1] = {0x33};
    ByteArray target = {1, address};
    uint8_t answer[8];
    ByteArray output = {sizeof answer, answer};
    short first = 0;
    std::thread slow([&] { first = Ioctl(kwp, 4, &target, &output); });
    // Once its request is on the wire, the first ioctl is known to be under way; starting the
    // second one earlier could let it go first.
    ASSERT_TRUE(m_session.RawCommand({0x04, 0x04}, 3000).has_value());
    Pair pair = {7, 0};
    PairList get = {1, &pair};
    const auto start = Clock::now();
    EXPECT_EQ(Ioctl(j1939, 1, &get), 159);
    // The bound leaves a margin under the 10 s. The refusal also shows that the first ioctl was
    // still waiting by then.
    EXPECT_GE(MsSince(start), 9000);
    // The thread writes its result through a reference, so it must have ended before that result
    // is read.
    slow.join();
    EXPECT_EQ(first, 283);
    EXPECT_EQ(m_session.disconnect(j1939), 0);
    EXPECT_EQ(m_session.disconnect(kwp), 0);
}

}  // namespace
