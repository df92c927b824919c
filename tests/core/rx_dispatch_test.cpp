// The receive dispatcher: what each frame the link hands up does to the
// clients of its slot, to the J1939 engine and to the device, how the
// receive ring keeps or drops whole records, and how a link's receive thread
// waits for room in a full ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/device.h"
#include "core/device_rx_dispatcher.h"
#include "core/link_receive_batch.h"
#include "core/link_receive_scope.h"
#include "support/device_test_support.h"
#include "support/log_capture_scope.h"

using namespace velko_rp1210;
using velko_test::ClientCall;
using velko_test::DeviceTestClient;
using velko_test::DeviceTestEnv;
using velko_test::RxFrame;
using velko_test::ScriptedLinkState;
using velko_test::WaitUntil;

namespace {

// A link's receive thread: hands the frames up one after the other inside a
// LinkReceiveScope of its own stop flag; `batched`, inside one
// LinkReceiveBatch too, as for the frames of adapter packets.
class LinkReceiver {
public:
    LinkReceiver(std::shared_ptr<ScriptedLinkState> link, std::vector<std::vector<uint8_t>> frames,
                 bool batched = false)
        : m_thread([this, link, frames = std::move(frames), batched] {
              LinkReceiveScope scope(stop);
              std::optional<LinkReceiveBatch> batch;
              if (batched) batch.emplace();
              for (const auto& frame : frames) {
                  link->Inject(frame);
                  ++handedUp;
              }
              batch.reset();
              done = true;
          })
    {
    }
    ~LinkReceiver()
    {
        stop = true;
        Join();
    }
    void Join()
    {
        if (m_thread.joinable()) m_thread.join();
    }

    std::atomic<bool> stop{false};
    std::atomic<int> handedUp{0};
    std::atomic<bool> done{false};

private:
    std::thread m_thread;  // last: runs once the members above exist
};

// The log of a full ring that dropped 8 frames: once when the loss starts,
// once with its total when the ring takes frames again.
std::vector<std::string> EightDropped()
{
    return {"Device receive queue full: dropping frames", "Device receive queue: 8 frames dropped while full"};
}

const char kStallLine[] = "Device receive queue: no record taken for 2000 ms, not waiting for room";

// The same, after a wait that gave up on the dispatcher.
std::vector<std::string> WithStall(std::vector<std::string> lines)
{
    lines.insert(lines.begin(), kStallLine);
    return lines;
}

bool Contains(const std::vector<std::string>& texts, const std::string& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

class RxDispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        env.InstallJ1939Engines();
        env.NextLink()->SetSupportResult(1);
        can1 = env.Connect("CAN", RP1210_CAN, 2);
        ASSERT_NE(can1, nullptr);
        link = env.LastLink();
        can2 = env.Connect("CAN", RP1210_CAN, 3);
        ASSERT_NE(can2, nullptr);
        device = can1->Device();
    }

    void TearDown() override
    {
        for (DeviceTestClient* client : {can2, can1}) {
            if (client != nullptr) {
                env.Disconnect(client);
            }
        }
    }

    // Injects a frame, then a marker on protocol J1708 that no client of the
    // fixture receives, and waits until the dispatcher has taken both.
    void InjectAndSettle(const std::vector<uint8_t>& frame)
    {
        link->Inject(frame);
        Settle();
    }

    // Waits for this very marker frame (told apart by its sequence byte), so
    // that a frame injected before it that also reaches the marker client
    // cannot end the wait early.
    void Settle()
    {
        const uint8_t sequence = ++m_markerSequence;
        link->Inject(RxFrame(RP1210_J1708, {0x80, sequence}));
        ASSERT_TRUE(WaitUntil(
            [&] {
                for (const auto& call : marker->Calls(ClientCall::PutMessage)) {
                    const auto& bytes = call.bytes;
                    if (bytes.size() >= 2 && bytes[bytes.size() - 2] == 0x80 && bytes.back() == sequence) return true;
                }
                return false;
            },
            5000));
    }

    // A CAN frame of 1003 bytes (a 1006-byte record: 32 fill the ring) whose
    // last timestamp byte is the sequence number.
    static std::vector<uint8_t> BigFrame(uint8_t sequence)
    {
        std::vector<uint8_t> frame = RxFrame(RP1210_CAN, std::vector<uint8_t>(992, 0x5A));
        frame[10] = sequence;
        return frame;
    }
    static std::vector<std::vector<uint8_t>> BigFrames(uint8_t first, uint8_t last)
    {
        std::vector<std::vector<uint8_t>> frames;
        for (int sequence = first; sequence <= last; ++sequence) frames.push_back(BigFrame(static_cast<uint8_t>(sequence)));
        return frames;
    }

    // Holds the dispatcher inside can1's first delivery (frame 0), then
    // starts a link receive thread handing up frames 1 to 40 and returns
    // once it waits for room: 24 records fit and leave the room kept for the
    // writers that never wait. Batched, the frames go up four to a batch
    // (4096 bytes), and the thread waits at the first frame of the seventh,
    // having handed up 28.
    std::unique_ptr<LinkReceiver> HoldLinkAtFullRing(bool batched = false)
    {
        can1->BlockPutMessage(true);
        link->Inject(BigFrame(0));
        EXPECT_TRUE(can1->WaitFor(ClientCall::PutMessage, 1, 5000));
        auto receiver = std::make_unique<LinkReceiver>(link, BigFrames(1, 40), batched);
        EXPECT_TRUE(WaitUntil([&] { return receiver->handedUp.load() == HeldAt(batched); }, 5000));
        return receiver;
    }
    static int HeldAt(bool batched) { return batched ? 28 : 24; }

    // Releases the dispatcher and checks that can1 got frames 0 to count - 1
    // whole and in order.
    void ExpectDeliveredInOrder(size_t count)
    {
        can1->BlockPutMessage(false);
        Settle();
        auto messages = can1->Calls(ClientCall::PutMessage);
        ASSERT_EQ(messages.size(), count);
        for (size_t i = 0; i < messages.size(); ++i) {
            ASSERT_EQ(messages[i].bytes.size(), 1004u) << i;
            EXPECT_EQ(messages[i].bytes[10], i) << "kept records arrive whole and in order";
            EXPECT_EQ(messages[i].bytes.back(), 0x5A);
        }
    }

    DeviceTestClient* Marker()
    {
        if (marker == nullptr) {
            marker = env.Connect("J1708", RP1210_J1708, 2);
        }
        return marker;
    }

    DeviceTestEnv env;
    std::shared_ptr<ScriptedLinkState> link;
    CDevice* device = nullptr;
    DeviceTestClient* can1 = nullptr;
    DeviceTestClient* can2 = nullptr;
    DeviceTestClient* marker = nullptr;
    uint8_t m_markerSequence = 0;
};

}  // namespace

TEST_F(RxDispatch, A29BitCanFrameGetsItsTypeByteAndGoesToTheClientsAndTheJ1939Engine)
{
    DeviceTestClient* j1939 = env.Connect("J1939", RP1210_J1939, 2);
    ASSERT_NE(j1939, nullptr);
    ASSERT_EQ(env.J1939Engines().size(), 1u);
    ASSERT_NE(Marker(), nullptr);

    InjectAndSettle(RxFrame(RP1210_CAN, {0x98, 0xFE, 0xCA, 0x00, 0x11, 0x22}));

    const std::vector<uint8_t> expected = {1, 3, 0x00, 0x0E, 2, 0xFF, 0, 0x00, 0x01, 0x02, 0x03,
                                           0x01, 0x18, 0xFE, 0xCA, 0x00, 0x11, 0x22};
    for (DeviceTestClient* client : {can1, can2}) {
        auto messages = client->Calls(ClientCall::PutMessage);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].bytes, expected);
    }
    auto engineFrames = env.J1939Engines()[0]->CanFrames();
    ASSERT_EQ(engineFrames.size(), 1u);
    EXPECT_EQ(engineFrames[0], expected);
    EXPECT_EQ(j1939->Count(ClientCall::PutMessage), 0u) << "J1939 clients get messages from the engine";
    env.Disconnect(j1939);
    env.Disconnect(marker);
}

TEST_F(RxDispatch, An11BitCanFrameGetsTypeByteZero)
{
    ASSERT_NE(Marker(), nullptr);
    InjectAndSettle(RxFrame(RP1210_CAN, {0x07, 0xE8, 0x02, 0x01, 0x00}));
    auto messages = can1->Calls(ClientCall::PutMessage);
    ASSERT_EQ(messages.size(), 1u);
    const std::vector<uint8_t> expected = {1, 3, 0x00, 0x0D, 2, 0xFF, 0, 0x00, 0x01, 0x02, 0x03,
                                           0x00, 0x07, 0xE8, 0x02, 0x01, 0x00};
    EXPECT_EQ(messages[0].bytes, expected);
    env.Disconnect(marker);
}

TEST_F(RxDispatch, TheAdaptersJ1939CompletionReportIsConsumed)
{
    ASSERT_NE(Marker(), nullptr);
    InjectAndSettle(RxFrame(RP1210_CAN, {0x40, 0x00, 0x00, 0x00, 0x21, 0x05}));
    EXPECT_EQ(can1->Count(ClientCall::PutMessage), 0u);
    EXPECT_EQ(can2->Count(ClientCall::PutMessage), 0u);
    env.Disconnect(marker);
}

TEST_F(RxDispatch, HandleFECompletesEveryClientOfTheSlotAndIsNotDelivered)
{
    ASSERT_NE(Marker(), nullptr);
    InjectAndSettle(RxFrame(RP1210_CAN, {0x07, 0xE8, 0x00}, 0x05, 0xFE, 2));
    InjectAndSettle(RxFrame(RP1210_CAN, {0x07, 0xE8, 0x00}, 0x05, 0xFE, 1));
    for (DeviceTestClient* client : {can1, can2}) {
        auto notes = client->Calls(ClientCall::Notify);
        ASSERT_EQ(notes.size(), 2u);
        for (const ClientCall& note : notes) {
            EXPECT_EQ(note.handle, 0xFE);
            EXPECT_EQ(note.status, 0);
        }
        EXPECT_EQ(client->Count(ClientCall::PutMessage), 0u);
    }
    env.Disconnect(marker);
}

TEST_F(RxDispatch, AnEchoCompletesItsSendersTransmitAndStillGoesToEveryClient)
{
    ASSERT_NE(Marker(), nullptr);
    InjectAndSettle(RxFrame(RP1210_CAN, {0x07, 0xE8, 0x00}, can2->ClientId(), 7));
    EXPECT_EQ(can1->Count(ClientCall::Notify), 0u);
    auto notes = can2->Calls(ClientCall::Notify);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].handle, 7);
    EXPECT_EQ(notes[0].status, 0);
    EXPECT_EQ(can1->Count(ClientCall::PutMessage), 1u);
    EXPECT_EQ(can2->Count(ClientCall::PutMessage), 1u);
    env.Disconnect(marker);
}

TEST_F(RxDispatch, ClientsAreCalledWithNoDeviceLockHeld)
{
    ASSERT_NE(Marker(), nullptr);
    can1->ProbeDeviceLock(device);
    InjectAndSettle(RxFrame(RP1210_CAN, {0x07, 0xE8, 0x00}, can1->ClientId(), 7));
    InjectAndSettle({20, 0x10, 0x02, 0x00, 0xAA, 0xBB});
    EXPECT_GE(can1->ProbedCalls(), 3);
    EXPECT_EQ(can1->CallsUnderDeviceLock(), 0);
    env.Disconnect(marker);
}

TEST_F(RxDispatch, PauseReportsHoldTheCanSlotAndItsJ1939Twin)
{
    ASSERT_NE(Marker(), nullptr);
    struct Step {
        uint8_t value;
        bool paused;
    };
    const Step steps[] = {{0xFF, true}, {0x01, true}, {0x00, false}, {0x01, false}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.value);
        InjectAndSettle({7, RP1210_CAN, 0x00, 0x04, 0xFF, 0xFF, 0xFF, step.value});
        EXPECT_EQ(device->IsSlotPaused(RP1210_CAN), step.paused);
        EXPECT_EQ(device->IsSlotPaused(RP1210_J1939), step.paused);
        EXPECT_FALSE(device->IsSlotPaused(RP1210_CAN_CH2));
    }
    env.Disconnect(marker);
}

TEST_F(RxDispatch, AdapterRepliesGoToEveryClientWithTheirCountBounded)
{
    ASSERT_NE(Marker(), nullptr);
    InjectAndSettle({20, 0x10, 0x03, 0x80, 0xAA, 0xBB, 0xCC});
    InjectAndSettle({20, 0x10, 0x09, 0x00, 0xAA, 0xBB, 0xCC});  // claims more bytes than it has: dropped
    for (DeviceTestClient* client : {can1, can2, marker}) {
        auto replies = client->Calls(ClientCall::PutCommand);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].bytes, (std::vector<uint8_t>{0xAA, 0xBB, 0xCC}));
    }
    env.Disconnect(marker);
}

TEST_F(RxDispatch, AFrameForAllReachesTheClientsOfEverySlot)
{
    ASSERT_NE(Marker(), nullptr);
    InjectAndSettle(RxFrame(RP1210_NULL, {0x01}, 0xFF, 0, 9));
    EXPECT_EQ(can1->Count(ClientCall::PutMessage), 1u);
    EXPECT_EQ(can2->Count(ClientCall::PutMessage), 1u);
    EXPECT_EQ(marker->Count(ClientCall::PutMessage), 2u);
    env.Disconnect(marker);
}

TEST_F(RxDispatch, FramesTooLargeForTheFrameBufferOrShorterThanTheirLengthAreDropped)
{
    ASSERT_NE(Marker(), nullptr);
    std::vector<uint8_t> largest = RxFrame(RP1210_CAN, std::vector<uint8_t>(CDeviceRxQ::kMaxRecordPayload - 11, 0x07));
    std::vector<uint8_t> tooLarge = RxFrame(RP1210_CAN, std::vector<uint8_t>(CDeviceRxQ::kMaxRecordPayload - 10, 0x07));
    std::vector<uint8_t> truncated = RxFrame(RP1210_CAN, {0x07, 0xE8, 0x00});
    truncated.pop_back();
    InjectAndSettle(tooLarge);
    InjectAndSettle(truncated);
    EXPECT_EQ(can1->Count(ClientCall::PutMessage), 0u);
    InjectAndSettle(largest);
    auto messages = can1->Calls(ClientCall::PutMessage);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].bytes.size(), kMaxFrameSize) << "the type byte filled the buffer's last byte";
    env.Disconnect(marker);
}

TEST_F(RxDispatch, AFullRingDropsWholeRecordsAndKeepsTheOthersIntact)
{
    ASSERT_NE(Marker(), nullptr);
    velko_test::LogCaptureScope log(/*echo=*/true);
    // Hold the dispatcher inside the first delivery.
    can1->BlockPutMessage(true);
    link->Inject(BigFrame(0));
    ASSERT_TRUE(can1->WaitFor(ClientCall::PutMessage, 1, 5000));

    // Handed up outside a link's receive thread, nothing waits: 32 records
    // fit into 32768 bytes, the other 8 are dropped.
    for (const auto& frame : BigFrames(1, 40)) {
        link->Inject(frame);
    }
    EXPECT_EQ(device->RxQ()->FreeBytes(), 32768 - 32 * 1006);
    ExpectDeliveredInOrder(33);
    // The loss is told once when it starts and once with its total when the
    // ring takes frames again.
    EXPECT_EQ(log.Texts("debug_tag"), EightDropped());
    env.Disconnect(marker);
}

// The waits of a link's receive thread, for frames handed up one by one and
// for frames gathered in a LinkReceiveBatch (put together while they fit,
// then frame by frame with the same rules).
class RxDispatchWaiting : public RxDispatch, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Cases, RxDispatchWaiting, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "batched" : "single");
                         });

TEST_P(RxDispatchWaiting, ALinkReceiveThreadWaitsForRoomAndLosesNothing)
{
    ASSERT_NE(Marker(), nullptr);
    velko_test::LogCaptureScope log(/*echo=*/true);
    auto receiver = HoldLinkAtFullRing(GetParam());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(receiver->handedUp.load(), HeldAt(GetParam())) << "held while the ring is full";
    EXPECT_EQ(device->RxQ()->FreeBytes(), 32768 - 24 * 1006);

    can1->BlockPutMessage(false);
    ASSERT_TRUE(WaitUntil([&] { return receiver->done.load(); }, 5000));
    ExpectDeliveredInOrder(41);
    EXPECT_TRUE(log.Texts("debug_tag").empty()) << "nothing dropped, no wait given up";
    env.Disconnect(marker);
}

// What ends a wait: the link's stop flag, the dispatcher's Kill, or a
// dispatcher that takes no record for kStallLimitMs. Then the frames go in
// as far as the whole ring takes them (8 more), the rest is dropped with the
// log, and no frame waits again.
TEST_P(RxDispatchWaiting, AWaitEndsOnTheLinksStopFlag)
{
    ASSERT_NE(Marker(), nullptr);
    velko_test::LogCaptureScope log(/*echo=*/true);
    auto receiver = HoldLinkAtFullRing(GetParam());
    receiver->stop = true;
    ASSERT_TRUE(WaitUntil([&] { return receiver->done.load(); }, 5000));
    ExpectDeliveredInOrder(33);
    EXPECT_EQ(log.Texts("debug_tag"), EightDropped());
    env.Disconnect(marker);
}

TEST_P(RxDispatchWaiting, AWaitEndsOnKill)
{
    velko_test::LogCaptureScope log(/*echo=*/true);
    auto receiver = HoldLinkAtFullRing(GetParam());
    // Kill waits for the held dispatcher; the link is released before.
    std::thread killer([&] { device->RxQ()->Kill(); });
    EXPECT_TRUE(WaitUntil([&] { return receiver->done.load(); }, 5000));
    can1->BlockPutMessage(false);
    killer.join();
    EXPECT_EQ(device->RxQ()->FreeBytes(), -1) << "the ring is gone";
    EXPECT_TRUE(Contains(log.Texts("debug_tag"), "Device receive queue full: dropping frames"));
    EXPECT_FALSE(Contains(log.Texts("debug_tag"), kStallLine));
}

TEST_P(RxDispatchWaiting, AWaitGivesUpOnADispatcherThatTakesNothing)
{
    ASSERT_NE(Marker(), nullptr);
    velko_test::LogCaptureScope log(/*echo=*/true);
    auto receiver = HoldLinkAtFullRing(GetParam());
    ASSERT_TRUE(WaitUntil([&] { return receiver->done.load(); }, 3 * CDeviceRxQ::kStallLimitMs));
    ExpectDeliveredInOrder(33);
    EXPECT_EQ(log.Texts("debug_tag"), WithStall(EightDropped()));
    env.Disconnect(marker);
}
