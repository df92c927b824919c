// The transmit scheduler: the conversions a message gets before the link
// sees it, the order in which queued items go out, long J1939 and ISO 15765
// transfers held behind a transfer of the same key, flushes, and the answers
// a client gets.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "core/device.h"
#include "core/device_tx_queue.h"
#include "core/tx_conversion.h"
#include "support/device_test_support.h"

using namespace velko_rp1210;
using velko_test::ClientCall;
using velko_test::DeviceTestClient;
using velko_test::DeviceTestEnv;
using velko_test::LinkCall;
using velko_test::LinkOp;
using velko_test::RxFrame;
using velko_test::ScriptedLinkState;
using velko_test::WaitUntil;

using Bytes = std::vector<uint8_t>;

namespace {

// A message frame as the client's record holds it.
Bytes MessageFrame(uint8_t protocol, const Bytes& message, uint8_t handle = 1)
{
    // The length field counts the three bytes after it (2, 0 and the handle) plus the message,
    // high byte first. A 14-byte message gives 17, stored as 0x00 0x11, in a frame of 21 bytes.
    const size_t length = message.size() + 3;
    Bytes frame = {1, protocol, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 2, 0, handle};
    frame.insert(frame.end(), message.begin(), message.end());
    return frame;
}

Bytes Convert(size_t (*conversion)(uint8_t*, size_t), Bytes frame)
{
    // One spare byte is added because the checksum conversions write past the end of the frame.
    // The conversion is still told the original size, and what it returns decides where the frame
    // is cut.
    frame.resize(frame.size() + 1);
    size_t size = conversion(frame.data(), frame.size() - 1);
    frame.resize(size);
    return frame;
}

// The message bytes of a frame the link was given.
Bytes MessageOf(const LinkCall& call)
{
    return Bytes(call.bytes.begin() + kFramePayloadOffset, call.bytes.end());
}

}  // namespace

// Runs each conversion on a bare frame, with no device or link involved. Each case compares the
// message bytes and then checks that the length field was rewritten to match, since a conversion
// may shorten, lengthen or keep the frame.
TEST(TxConversion, MessagesBecomeWhatTheAdapterExpects)
{
    struct Case {
        const char* what;
        size_t (*conversion)(uint8_t*, size_t);
        uint8_t protocol;
        Bytes message;
        Bytes expected;
    };
    // The first J1939 case traced: the PGN arrives low byte first (EE FE 00) and priority 6
    // becomes 0x80 | 6 << 2 = 0x98. Since 0xFE is at least 0xF0, the third byte is 0xEE and not
    // destination 0x05. The J1708 checksum leaves out the first byte: 0x80 + 0x01 + 0x02 = 0x83,
    // negated 0x7D. The KWP2000 checksum sums just the data: 0x10 + 0x20 + 0x30 = 0x60, and the
    // length byte goes from 3 to 4.
    const Case cases[] = {
        {"J1939 PDU2: the PGN's first byte replaces the destination", ConvertJ1939ToCan, 0,
         {0xEE, 0xFE, 0x00, 0x06, 0x21, 0x05, 1, 2, 3, 4, 5, 6, 7, 8},
         {0x98, 0xFE, 0xEE, 0x21, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"J1939 PDU1: the destination stays", ConvertJ1939ToCan, 0,
         {0x00, 0xEF, 0x00, 0x06, 0x21, 0x05, 0xAA},
         {0x98, 0xEF, 0x05, 0x21, 0xAA}},
        {"J1939 priority 3 and data page bits", ConvertJ1939ToCan, 0,
         {0x00, 0xF0, 0x03, 0x03, 0x10, 0xFF},
         {0x8F, 0xF0, 0x00, 0x10}},
        {"J1708 checksum", AppendJ1708Checksum, 1, {0x08, 0x80, 0x01, 0x02}, {0x08, 0x80, 0x01, 0x02, 0x7D}},
        {"CAN 29-bit", DropCanTypeByte, 3, {0x01, 0x18, 0xFE, 0xCA, 0x00, 0x11}, {0x98, 0xFE, 0xCA, 0x00, 0x11}},
        {"CAN 11-bit", DropCanTypeByte, 3, {0x00, 0x07, 0xE8, 0x22}, {0x07, 0xE8, 0x22}},
        {"KWP2000 checksum and length", AppendKwp2000Checksum, 15, {0x80, 0x00, 0x03, 0x10, 0x20, 0x30},
         {0x80, 0x00, 0x04, 0x10, 0x20, 0x30, 0x60}},
        {"KWP2000 too short to change", AppendKwp2000Checksum, 15, {0x80, 0x00}, {0x80, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes out = Convert(c.conversion, MessageFrame(c.protocol, c.message));
        ASSERT_GE(out.size(), kFramePayloadOffset);
        EXPECT_EQ(Bytes(out.begin() + kFramePayloadOffset, out.end()), c.expected);
        // The top bit of the high byte is masked off, so it does not count as part of the length.
        const size_t length = (static_cast<size_t>(out[2] & 0x7F) << 8) | out[3];
        EXPECT_EQ(length + kFramePrefixSize, out.size()) << "the length field follows the frame";
    }
}

namespace {

// Fixture for tests on one device with a scripted link. Tests queue messages with Send, can stop
// the scheduler inside PutFrame to build up a backlog, and then read what reached the link and
// which answers the clients got.
class TxSchedule : public ::testing::Test {
protected:
    void SetUp() override
    {
        env.InstallJ1939Engines();
        env.NextLink()->SetSupportResult(1);
        // Taken before a client connects, so a test can script the link from the first frame on.
        // Connect uses device 2 throughout, so its clients share this link.
        link = env.NextLink();
    }

    void TearDown() override
    {
        // The hold has to end before the clients leave, or a test that stopped early would leave
        // the scheduler stuck inside PutFrame while its device is taken down.
        link->HoldPutFrame(false);
        for (DeviceTestClient* client : clients) {
            env.Disconnect(client);
        }
    }

    // Connects a client to device 2 and registers it for TearDown. A failed connect fails the test
    // and returns null, so tests that expect a refusal, or that disconnect a client themselves,
    // call env.Connect directly.
    DeviceTestClient* Connect(const char* name, RP1210_PROTOCOL protocol, int32_t txSize = 8192)
    {
        short result = 0;
        DeviceTestClient* client = env.Connect(name, protocol, 2, &result, true, txSize);
        EXPECT_NE(client, nullptr) << name << " " << result;
        if (client != nullptr) {
            clients.push_back(client);
        }
        return client;
    }

    // Queues one message under the client's lock, which the device's Send is called with
    // throughout these tests. The return value tells only whether the message was queued (0) or
    // refused; what became of the transmit arrives later as a Notify call with the same handle.
    short Send(DeviceTestClient* client, const Bytes& message, uint8_t handle,
               RP1210_COMMAND kind = RP1210_COMMAND_MESSAGE)
    {
        client->Lock();
        short result = client->Device()->Send(client, kind, handle, message.data(),
                                              static_cast<short>(message.size()));
        client->Unlock();
        return result;
    }

    // The count is the total since the link was made, not since the last wait, so it matches the
    // indexes into Calls(LinkOp::PutFrame).
    bool WaitForFrames(size_t count, int timeoutMs = 5000) { return link->WaitFor(LinkOp::PutFrame, count, timeoutMs); }

    // Notify calls of the client for one handle.
    std::vector<ClientCall> NotesFor(DeviceTestClient* client, int handle)
    {
        std::vector<ClientCall> notes;
        for (const ClientCall& call : client->Calls(ClientCall::Notify)) {
            if (call.handle == handle) {
                notes.push_back(call);
            }
        }
        return notes;
    }

    DeviceTestEnv env;
    std::shared_ptr<ScriptedLinkState> link;
    std::vector<DeviceTestClient*> clients;
};

// A long J1939 message the adapter carries out itself (no broadcast bit).
Bytes LongJ1939(uint8_t source, uint8_t destination, uint8_t fill)
{
    // Six header bytes and 14 data bytes, more than the 8 a single CAN frame carries. Source and
    // destination form the key that transfers are held by; the fill byte tells messages of the
    // same key apart.
    Bytes message = {0x00, 0xEF, 0x00, 0x06, source, destination};
    message.resize(20, fill);
    return message;
}

}  // namespace

// The 14-byte message loses its 6-byte header and gains a 4-byte CAN identifier, so the length
// field is 3 + 4 + 8 = 15. The frame leaves under protocol 3 (CAN), stamped with the client's ID
// and handle, by which an echo can find its sender.
TEST_F(TxSchedule, AShortJ1939MessageLeavesAsOneCanFrameAndItsStartIsReported)
{
    DeviceTestClient* client = Connect("J1939", RP1210_J1939);
    ASSERT_EQ(Send(client, {0xEE, 0xFE, 0x00, 0x06, 0x21, 0x05, 1, 2, 3, 4, 5, 6, 7, 8}, 9), 0);
    ASSERT_TRUE(WaitForFrames(1));
    LinkCall frame = link->Calls(LinkOp::PutFrame)[0];
    EXPECT_EQ(frame.bytes, (Bytes{1, 3, 0x00, 0x0F, 2, client->ClientId(), 9, 0x98, 0xFE, 0xEE, 0x21, 1, 2, 3, 4, 5,
                                  6, 7, 8}));
    EXPECT_EQ(frame.timeoutMs, 3000u);
    ASSERT_TRUE(client->WaitFor(ClientCall::StartTimer, 1, 5000));
    EXPECT_EQ(client->Calls(ClientCall::StartTimer)[0].handle, 9);
    EXPECT_EQ(client->Count(ClientCall::Notify), 0u) << "the adapter's echo completes it";
}

// The J1939 messages are queued last but overtake the waiting ISO 15765 ones, because the
// scheduler picks by slot before age. Inside a slot the order of sending holds.
TEST_F(TxSchedule, LowerSlotsGoFirst)
{
    DeviceTestClient* iso = Connect("ISO15765", RP1210_ISO15765);
    DeviceTestClient* j1939 = Connect("J1939", RP1210_J1939);
    // Without the hold the scheduler could send each message as it came in, and there would be no
    // backlog to choose from.
    link->HoldPutFrame(true);
    ASSERT_EQ(Send(iso, {0x00, 0x00, 0x07, 0xE0, 0x01}, 1), 0);
    ASSERT_TRUE(WaitForFrames(1));  // the scheduler now waits inside PutFrame
    for (uint8_t i = 0; i < 3; ++i) {
        ASSERT_EQ(Send(iso, {0x00, 0x00, 0x07, 0xE0, static_cast<uint8_t>(0x10 + i)}, 10 + i), 0);
    }
    for (uint8_t i = 0; i < 3; ++i) {
        ASSERT_EQ(Send(j1939, {0x00, 0xEF, 0x00, 0x06, 0x21, 0x05, i}, 20 + i), 0);
    }
    link->HoldPutFrame(false);
    ASSERT_TRUE(WaitForFrames(7));
    auto frames = link->Calls(LinkOp::PutFrame);
    const uint8_t expected[] = {1, 20, 21, 22, 10, 11, 12};
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(frames[i].bytes[kFrameHandleOffset], expected[i]) << i;
    }
}

TEST_F(TxSchedule, ALongJ1939TransmitIsHeldUntilTheAdapterReportsTheFirstComplete)
{
    // Connected only to show, at the end, that a CAN client does not see the completion report.
    DeviceTestClient* can = Connect("CAN", RP1210_CAN);
    DeviceTestClient* client = Connect("J1939", RP1210_J1939);
    ASSERT_EQ(Send(client, LongJ1939(0x21, 0x05, 0xA1), 31), 0);
    ASSERT_EQ(Send(client, LongJ1939(0x21, 0x05, 0xA2), 32), 0);
    ASSERT_EQ(Send(client, LongJ1939(0x21, 0x06, 0xA3), 33), 0);  // another destination: no conflict
    ASSERT_TRUE(WaitForFrames(2));
    ASSERT_TRUE(WaitUntil([&] { return NotesFor(client, 32).size() == 1; }, 5000));
    // Gives a wrongly released second transfer time to show up, while staying well below the 3000
    // ms after which the confirmation would release it anyway.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto frames = link->Calls(LinkOp::PutFrame);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].bytes[kFrameHandleOffset], 31);
    EXPECT_EQ(frames[1].bytes[kFrameHandleOffset], 33);
    EXPECT_EQ(frames[0].bytes.size(), 27u) << "the whole message goes to the adapter";
    EXPECT_EQ(NotesFor(client, 32)[0].status, 0) << "a held transmit is answered with 0 once";
    // Only handle 32 is held: 31 has gone out and awaits its report, and 33 has a different
    // destination and so a different key.
    EXPECT_EQ(client->Device()->TxQ()->HeldCount(), 1);

    // A report for the same addresses on another channel confirms nothing.
    link->Inject(RxFrame(RP1210_CAN_CH2, {0x40, 0x00, 0x00, 0x00, 0x21, 0x05}));
    // The last two bytes are source 0x21 and destination 0x05, the key of handle 31. That confirms
    // 31, and 32 goes out with its own fill byte 0xA2 and without a second answer.
    link->Inject(RxFrame(RP1210_CAN, {0x40, 0x00, 0x00, 0x00, 0x21, 0x05}));
    ASSERT_TRUE(WaitForFrames(3));
    frames = link->Calls(LinkOp::PutFrame);
    EXPECT_EQ(frames[2].bytes[kFrameHandleOffset], 32);
    EXPECT_EQ(frames[2].bytes[kFrameDataOffset + 2], 0xA2);
    EXPECT_EQ(NotesFor(client, 32).size(), 1u);
    EXPECT_EQ(can->Count(ClientCall::PutMessage), 0u) << "the report is not delivered";
}

// No report comes: each transfer of the key waits for the 3000 ms
// confirmation of the one before it, so the three go out about 3 s apart,
// each once and in the order sent, and each held one is answered once.
TEST_F(TxSchedule, AHeldJ1939TransmitGoesOutOnceWhenTheConfirmationTimesOut)
{
    DeviceTestClient* client = Connect("J1939", RP1210_J1939);
    // Read before the first send, so the measured time covers the whole confirmation. The limits
    // are 2900 and not 3000 ms because the second reading is taken a little after the frame it
    // stands for.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Send(client, LongJ1939(0x21, 0x05, 0xA1), 31), 0);
    ASSERT_EQ(Send(client, LongJ1939(0x21, 0x05, 0xA2), 32), 0);
    ASSERT_EQ(Send(client, LongJ1939(0x21, 0x05, 0xA3), 33), 0);
    ASSERT_TRUE(WaitForFrames(2, 10000));
    const auto second = std::chrono::steady_clock::now();
    EXPECT_GE(second - start, std::chrono::milliseconds(2900));
    ASSERT_TRUE(WaitForFrames(3, 10000)) << "the third goes out once the second's confirmation times out";
    EXPECT_GE(std::chrono::steady_clock::now() - second, std::chrono::milliseconds(2900))
        << "the third waits behind the second";
    auto frames = link->Calls(LinkOp::PutFrame);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].bytes[kFrameHandleOffset], 31);
    EXPECT_EQ(frames[1].bytes[kFrameHandleOffset], 32) << "held transmits of one key keep their order";
    EXPECT_EQ(frames[2].bytes[kFrameHandleOffset], 33);
    EXPECT_EQ(NotesFor(client, 32).size(), 1u);
    EXPECT_EQ(NotesFor(client, 33).size(), 1u);
}

TEST_F(TxSchedule, AnIsoTransmitHeldBehindATimedOutConfirmationGoesOut)
{
    DeviceTestClient* client = Connect("ISO15765", RP1210_ISO15765);
    // Type 0, CAN identifier 00 00 07 E0, 9 data bytes: length field 17, d = 8,
    // a confirmation of 254 ms.
    Bytes first = {0x00, 0x00, 0x00, 0x07, 0xE0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Same type and CAN identifier, hence the same key. The changed last byte shows which of the
    // two reached the link.
    Bytes second = first;
    second.back() = 0x99;
    ASSERT_EQ(Send(client, first, 41), 0);
    ASSERT_EQ(Send(client, second, 42), 0);
    ASSERT_TRUE(WaitForFrames(1));
    ASSERT_TRUE(WaitUntil([&] { return NotesFor(client, 42).size() == 1; }, 5000));
    // Handle 42 already has its answer as a held transmit, yet only the first frame has left.
    EXPECT_EQ(link->Count(LinkOp::PutFrame), 1u);
    ASSERT_TRUE(WaitForFrames(2, 5000)) << "released after the 254 ms time-out";
    EXPECT_EQ(link->Calls(LinkOp::PutFrame)[1].bytes.back(), 0x99);
    EXPECT_EQ(NotesFor(client, 42).size(), 1u);
}

TEST_F(TxSchedule, AnIsoCompletionReportReleasesTheNextTransmitOfItsKey)
{
    DeviceTestClient* client = Connect("ISO15765", RP1210_ISO15765);
    Bytes message = {0x00, 0x00, 0x00, 0x07, 0xE0};
    // Length field 953, d = 944: a confirmation of (944 / 6 + 1) * 127 =
    // 20066 ms, so that only the report can release the second in time.
    message.resize(950, 0x33);
    // Two identical messages, told apart by handle alone; the second is held because the first
    // one's key is still unconfirmed.
    ASSERT_EQ(Send(client, message, 41), 0);
    ASSERT_EQ(Send(client, message, 42), 0);
    ASSERT_TRUE(WaitUntil([&] { return NotesFor(client, 42).size() == 1; }, 5000));
    EXPECT_EQ(link->Count(LinkOp::PutFrame), 1u);
    // After the leading 0x01 the report repeats the first five bytes of the message, type 0 and
    // identifier 00 00 07 E0, which is how it finds the confirmation to end.
    link->Inject(RxFrame(RP1210_ISO15765, {0x01, 0x00, 0x00, 0x00, 0x07, 0xE0}));
    // Released by the report at once; by the time-out only after 20 s. The
    // 10 s wait keeps 10 s of slack on either side.
    ASSERT_TRUE(WaitForFrames(2, 10000));
    EXPECT_EQ(link->Calls(LinkOp::PutFrame)[1].bytes[kFrameHandleOffset], 42);
}

TEST_F(TxSchedule, ABroadcastJ1939MessageGoesToTheEngine)
{
    DeviceTestClient* client = Connect("J1939", RP1210_J1939);
    // The 0x80 bit in the fourth byte, on top of priority 6, marks the broadcast. It sends the
    // message to the J1939 engine instead of straight to the adapter.
    Bytes message = {0x00, 0xEF, 0x00, 0x86, 0x21, 0xFF};
    message.resize(20, 0x44);
    ASSERT_EQ(Send(client, message, 5), 0);
    ASSERT_TRUE(WaitForFrames(1));
    auto engines = env.J1939Engines();
    ASSERT_EQ(engines.size(), 1u);
    ASSERT_EQ(engines[0]->Messages().size(), 1u);
    // The engine gets the unconverted frame, 7 + 20 bytes. What reaches the link is an engine
    // frame of 7 + 4 + 8 = 19 bytes.
    EXPECT_EQ(engines[0]->Messages()[0].size(), 27u);
    LinkCall frame = link->Calls(LinkOp::PutFrame)[0];
    EXPECT_EQ(frame.bytes.size(), 19u) << "the engine's announcement frame";
    EXPECT_EQ(frame.bytes[1], RP1210_CAN);
    // The scheduler opens no confirmation for a broadcast, so a later transfer is not held behind
    // it.
    EXPECT_EQ(client->Device()->TxQ()->ConfirmationCount(), 0);
}

// Keeps apart the refusals: 141 for a length that can never be queued, 137 for a lack of room in
// the ring, 136 for a slot without a queue and 129 for a client without a ring.
TEST_F(TxSchedule, SendRefusesWhatCanNeverBeQueuedAndWhatDoesNotFitNow)
{
    DeviceTestClient* client = Connect("J1708", RP1210_J1708, 64);
    CDevice* device = client->Device();
    Bytes big(kMaxFrameSize, 0x01);
    client->Lock();
    EXPECT_EQ(device->Send(client, RP1210_COMMAND_MESSAGE, 1, big.data(), -1), 141);
    // Together with the 7 bytes in front of it this message would be exactly kMaxFrameSize long,
    // and that is already refused. A device command is refused at kMaxFrameSize itself.
    EXPECT_EQ(device->Send(client, RP1210_COMMAND_MESSAGE, 1, big.data(), static_cast<short>(kMaxFrameSize - 7)), 141);
    EXPECT_EQ(device->Send(client, RP1210_COMMAND_DEVICE, 1, big.data(), static_cast<short>(kMaxFrameSize)), 141);
    // A queued message costs 9 bytes beyond its own: 56 + 9 = 65.
    EXPECT_EQ(device->Send(client, RP1210_COMMAND_MESSAGE, 1, big.data(), 56), 137) << "65 bytes for a 64-byte ring";
    client->Unlock();

    // Never connected to the device; it only borrows a protocol whose slot has no queue there.
    DeviceTestClient stranger(RP1210_KWP2000);
    stranger.SetClientId(100);
    stranger.Lock();
    EXPECT_EQ(device->Send(&stranger, RP1210_COMMAND_MESSAGE, 1, big.data(), 4), 136) << "a slot without a queue";
    // The slot still has no queue, so the answer 129 shows that the missing ring is noticed first.
    stranger.SetTxRing(nullptr);
    EXPECT_EQ(device->Send(&stranger, RP1210_COMMAND_MESSAGE, 1, big.data(), 4), 129);
    stranger.Unlock();
    EXPECT_EQ(link->Count(LinkOp::PutFrame), 0u);
}

TEST_F(TxSchedule, AFlushDropsQueuedRecordsWithoutWaitingAndLaterSendsKeepTheirOwnBytes)
{
    DeviceTestClient* client = Connect("J1708", RP1210_J1708);
    // Keeps the first transmit inside PutFrame, so that everything sent after it stays queued
    // until the flush.
    link->HoldPutFrame(true);
    ASSERT_EQ(Send(client, {0x80, 0xA0}, 1), 0);
    ASSERT_TRUE(WaitForFrames(1));
    // Fill the queue: 910 tokens for an 8192-byte ring; one more is refused.
    short result = 0;
    int queued = 0;
    // An empty message takes 9 bytes, and 8192 / 9 gives 910 with 2 left over. That all 910 fit
    // also shows that the record under way has already left the ring; its 11 bytes would leave
    // room for only 909.
    while ((result = Send(client, {}, 2)) == 0) {
        ++queued;
    }
    EXPECT_EQ(result, 137);
    EXPECT_EQ(queued, 910);

    // The transmit under way stays inside PutFrame until the hold ends: a
    // flush that waited for it would not return before that.
    auto flushing = std::async(std::launch::async, [&] {
        // Runs on its own thread so that a flush that blocks shows up as a time-out below, not as
        // a hang of the test.
        client->Lock();
        EXPECT_EQ(client->Device()->TxFlush(client), 0);
        EXPECT_EQ(client->Device()->TxFlush(client), 0) << "a second flush while the first is on its way";
        client->Unlock();
    });
    EXPECT_EQ(flushing.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the flush waited for the transmit under way";
    link->HoldPutFrame(false);
    flushing.wait();

    // Each dropped record gets its own answer, 159, so the count must match the number queued
    // exactly.
    ASSERT_TRUE(WaitUntil([&] { return NotesFor(client, 2).size() == 910u; }, 10000));
    for (const ClientCall& note : NotesFor(client, 2)) {
        EXPECT_EQ(note.status, 159);
    }
    ASSERT_EQ(Send(client, {0x80, 0xB0}, 3), 0);
    ASSERT_EQ(Send(client, {0x80, 0xC0}, 4), 0);
    ASSERT_TRUE(WaitForFrames(3));
    auto frames = link->Calls(LinkOp::PutFrame);
    ASSERT_EQ(frames.size(), 3u);
    // The checksum again skips the first byte: 0xB0 negated is 0x50. Stale ring contents would
    // show here as other bytes.
    EXPECT_EQ(MessageOf(frames[1]), (Bytes{0x80, 0xB0, 0x50}));
    EXPECT_EQ(MessageOf(frames[2]), (Bytes{0x80, 0xC0, 0x40}));
    // The flag has to be down once the flushed records are through, or the client would still
    // count as flushing.
    EXPECT_EQ(client->TxFlags() & CClient::kTxFlushing, 0);
}

// Puts sends between two flushes. Handles 2 and 3 fall to the first flush and 4 to the second,
// while 5 comes after both and must go out. Handle 1 is already inside PutFrame and is not
// touched.
TEST_F(TxSchedule, ASendRightAfterAFlushSendsItsOwnBytesAndLeavesNoStrayRecord)
{
    DeviceTestClient* client = Connect("J1708", RP1210_J1708);
    link->HoldPutFrame(true);
    ASSERT_EQ(Send(client, {0x80, 0xA0}, 1), 0);
    ASSERT_TRUE(WaitForFrames(1));
    ASSERT_EQ(Send(client, {0x80, 0xA1}, 2), 0);
    ASSERT_EQ(Send(client, {0x80, 0xA2}, 3), 0);
    client->Lock();
    ASSERT_EQ(client->Device()->TxFlush(client), 0);
    client->Unlock();
    ASSERT_EQ(Send(client, {0x80, 0xB0}, 4), 0);
    client->Lock();
    ASSERT_EQ(client->Device()->TxFlush(client), 0) << "again, before the first flush has come through";
    client->Unlock();
    ASSERT_EQ(Send(client, {0x80, 0xC0}, 5), 0);
    link->HoldPutFrame(false);

    ASSERT_TRUE(WaitForFrames(2));
    ASSERT_TRUE(WaitUntil([&] { return NotesFor(client, 4).size() == 1; }, 5000));
    for (int handle : {2, 3, 4}) {
        ASSERT_EQ(NotesFor(client, handle).size(), 1u) << handle;
        EXPECT_EQ(NotesFor(client, handle)[0].status, 159);
    }
    // One more send after the backlog has cleared: a record left behind in the ring would go out
    // here in place of this one or ahead of it.
    ASSERT_EQ(Send(client, {0x80, 0xD0}, 6), 0);
    ASSERT_TRUE(WaitForFrames(3));
    auto frames = link->Calls(LinkOp::PutFrame);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(MessageOf(frames[1]), (Bytes{0x80, 0xC0, 0x40}));
    EXPECT_EQ(MessageOf(frames[2]), (Bytes{0x80, 0xD0, 0x30}));
}

// A client that leaves with transmits still queued: their answers (a 159 for
// each flushed record) must not reach a new client that gets the same client
// ID on the same device, whose own transmits use the same handles.
TEST_F(TxSchedule, TransmitsOfALeftClientAreNotAnsweredToTheNextHolderOfItsId)
{
    DeviceTestClient* keeper = Connect("J1708", RP1210_J1708);  // keeps the device
    // Connected through env because the test disconnects it itself; TearDown must not do so again.
    auto* leaving = env.Connect("J1708", RP1210_J1708, 2);
    ASSERT_NE(leaving, nullptr);
    const uint8_t id = leaving->ClientId();
    link->HoldPutFrame(true);
    // The keeper's transmit occupies the scheduler, so both records of the leaving client are
    // still queued when it goes.
    ASSERT_EQ(Send(keeper, {0x80, 0x10}, 9), 0);
    ASSERT_TRUE(WaitForFrames(1));
    ASSERT_EQ(Send(leaving, {0x80, 0x11}, 1), 0);
    ASSERT_EQ(Send(leaving, {0x80, 0x12}, 2), 0);
    leaving->Lock();
    ASSERT_EQ(leaving->Device()->TxFlush(leaving), 0);
    leaving->Unlock();
    env.Disconnect(leaving);

    DeviceTestClient* next = Connect("J1708", RP1210_J1708);
    ASSERT_NE(next, nullptr);
    // The test rests on this: without the same ID, a stray answer could not reach the new client
    // in the first place.
    ASSERT_EQ(next->ClientId(), id);
    link->HoldPutFrame(false);
    // The next holder's own transmit, queued behind the left client's
    // tokens, goes out and is started; nothing else reaches it.
    ASSERT_EQ(Send(next, {0x80, 0x20}, 3), 0);
    ASSERT_TRUE(WaitForFrames(2));
    ASSERT_TRUE(next->WaitFor(ClientCall::StartTimer, 1, 5000));
    // Leaves time for a late answer to the old handles 1 and 2 to arrive before checking that
    // there is none.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(NotesFor(next, 1).empty());
    EXPECT_TRUE(NotesFor(next, 2).empty());
    for (const ClientCall& call : next->Calls(ClientCall::StartTimer)) EXPECT_EQ(call.handle, 3);
    auto frames = link->Calls(LinkOp::PutFrame);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(MessageOf(frames[1]), (Bytes{0x80, 0x20, 0xE0}));
}

TEST_F(TxSchedule, ResultsOfShortWritesAndOfOBDIIWithoutAnEngine)
{
    DeviceTestClient* j1708 = Connect("J1708", RP1210_J1708);
    // The fixture installs no OBD engine, so this connect has to fail.
    DeviceTestClient* obd = env.Connect("OBDII", RP1210_OBDII, 2);
    EXPECT_EQ(obd, nullptr) << "no OBD engine can be made";

    // The link hands these results out in order: -142 to handle 5 and 2 to handle 6. A negative
    // result is answered with its sign dropped; 2 is fewer than the 10 bytes of the frame (7 + 2 +
    // checksum) and is answered as -2.
    link->QueuePutFrameResult(-142);
    link->QueuePutFrameResult(2);
    ASSERT_EQ(Send(j1708, {0x80, 0x01}, 5), 0);
    ASSERT_EQ(Send(j1708, {0x80, 0x02}, 6), 0);
    ASSERT_TRUE(WaitUntil([&] { return NotesFor(j1708, 5).size() == 1 && NotesFor(j1708, 6).size() == 1; }, 5000));
    EXPECT_EQ(NotesFor(j1708, 5)[0].status, 142);
    EXPECT_EQ(NotesFor(j1708, 6)[0].status, -2) << "a partial write answers minus the count";
}

TEST_F(TxSchedule, AnOBDIIMessageWithNoEngineToTakeItIsAnswered159)
{
    env.InstallObdEngine();
    DeviceTestClient* client = Connect("OBDII", RP1210_OBDII);
    ASSERT_NE(client, nullptr);
    CDevice* device = client->Device();
    // The engine has gone from under the device: nothing may reach the link.
    IObdEngine* engine = device->m_pOBD.exchange(nullptr);
    ASSERT_EQ(Send(client, {0x01, 0x02, 0x03}, 7), 0);
    ASSERT_TRUE(WaitUntil([&] { return NotesFor(client, 7).size() == 1; }, 5000));
    EXPECT_EQ(NotesFor(client, 7)[0].status, 159);
    // The transmit is reported as started before it fails, so the client sees both the start and
    // the 159.
    EXPECT_EQ(client->Count(ClientCall::StartTimer), 1u);
    EXPECT_EQ(link->Count(LinkOp::PutFrame), 0u);
    device->m_pOBD.store(engine);

    // With the engine back, the message goes to it and not to the link. A count of exactly 1 also
    // shows that handle 7 never reached it.
    ASSERT_EQ(Send(client, {0x01, 0x02, 0x03}, 8), 0);
    ASSERT_TRUE(WaitUntil([&] { return env.ObdEngines()[0]->commands.load() == 1; }, 5000));
    EXPECT_EQ(link->Count(LinkOp::PutFrame), 0u);
}

TEST_F(TxSchedule, DeviceCommandsGoToTheAdapterOnTheCanTwin)
{
    DeviceTestClient* client = Connect("J1939_CH2", RP1210_J1939_CH2);
    ASSERT_EQ(Send(client, {'T', 0x21}, 0, RP1210_COMMAND_DEVICE), 0);
    // Looks for the command by its bytes, since other Cmd2 calls may be on record too.
    ASSERT_TRUE(WaitUntil([&] {
        for (const LinkCall& call : link->Calls(LinkOp::Cmd2)) {
            if (call.bytes == Bytes{'T', 0x21}) return true;
        }
        return false;
    }, 5000));
    for (const LinkCall& call : link->Calls(LinkOp::Cmd2)) {
        if (call.bytes == Bytes{'T', 0x21}) {
            EXPECT_EQ(call.kind, 255);
            // The client is on J1939 channel 2, but the command names the CAN protocol of the same
            // channel.
            EXPECT_EQ(call.protocol, RP1210_CAN_CH2);
            EXPECT_FALSE(call.replyGiven);
        }
    }
}

TEST_F(TxSchedule, APausedCanSlotHoldsItsTransportQueueOnly)
{
    DeviceTestClient* client = Connect("CAN_CH2", RP1210_CAN_CH2);
    CDevice* device = client->Device();
    // A last byte of 0xFF pauses the slot, 0x00 resumes it. The wait is on the J1939 twin, which
    // is paused along with the CAN slot.
    link->Inject({7, RP1210_CAN_CH2, 0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFF});
    ASSERT_TRUE(WaitUntil([&] { return device->IsSlotPaused(RP1210_J1939_CH2); }, 5000));
    uint8_t frame[kMaxFrameSize] = {1, 3, 0x00, 0x0F, 2, 0xFF, 0, 0x98, 0xEC, 0xFF, 0x21, 1, 2, 3, 4, 5, 6, 7, 8};
    // The second argument picks the queue: 1 is the transport queue, which a pause holds, and 0 is
    // one that keeps sending. The handle byte marks each frame, so handle 1 overtakes handle 0
    // although it was queued later.
    ASSERT_EQ(device->TxQ()->SendJ1939Msg(reinterpret_cast<BufferMsg*>(frame), 1), 0);
    // The same buffer is reused at once; the first frame still arrives with handle 0, so the queue
    // works on its own copy.
    frame[kFrameHandleOffset] = 1;
    ASSERT_EQ(device->TxQ()->SendJ1939Msg(reinterpret_cast<BufferMsg*>(frame), 0), 0);
    ASSERT_TRUE(WaitForFrames(1));
    // Time for the paused frame to slip out if the pause did not hold it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(link->Count(LinkOp::PutFrame), 1u);
    EXPECT_EQ(link->Calls(LinkOp::PutFrame)[0].bytes[kFrameHandleOffset], 1);
    link->Inject({7, RP1210_CAN_CH2, 0x00, 0x04, 0xFF, 0xFF, 0xFF, 0x00});
    ASSERT_TRUE(WaitForFrames(2));
    EXPECT_EQ(link->Calls(LinkOp::PutFrame)[1].bytes[kFrameHandleOffset], 0);
}
