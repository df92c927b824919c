// The receive dispatcher: what each frame the link hands up does to the
// clients of its slot, to the J1939 engine and to the device, and how the
// receive ring keeps or drops whole records.
#include <gtest/gtest.h>

#include <vector>

#include "core/device.h"
#include "core/device_rx_dispatcher.h"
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
    std::vector<uint8_t> data(992, 0x5A);
    auto frameWithSequence = [&](uint8_t sequence) {
        std::vector<uint8_t> frame = RxFrame(RP1210_CAN, data);
        frame[10] = sequence;  // last timestamp byte
        return frame;
    };
    link->Inject(frameWithSequence(0));
    ASSERT_TRUE(can1->WaitFor(ClientCall::PutMessage, 1, 5000));

    // 1003-byte frames make 1006-byte records: 32 fit into 32768 bytes.
    for (uint8_t sequence = 1; sequence <= 40; ++sequence) {
        link->Inject(frameWithSequence(sequence));
    }
    EXPECT_EQ(device->RxQ()->FreeBytes(), 32768 - 32 * 1006);
    can1->BlockPutMessage(false);
    Settle();
    // The loss is told once when it starts and once with its total when the
    // ring takes frames again.
    EXPECT_EQ(log.Texts("debug_tag"),
              (std::vector<std::string>{"Device receive queue full: dropping frames",
                                        "Device receive queue: 8 frames dropped while full"}));

    auto messages = can1->Calls(ClientCall::PutMessage);
    ASSERT_EQ(messages.size(), 33u);
    for (size_t i = 0; i < messages.size(); ++i) {
        ASSERT_EQ(messages[i].bytes.size(), 1004u) << i;
        EXPECT_EQ(messages[i].bytes[10], i) << "kept records arrive whole and in order";
        EXPECT_EQ(messages[i].bytes.back(), 0x5A);
    }
    env.Disconnect(marker);
}
