/*
 * Checks the link base class and the scripted link that stands in for an adapter. A minimal
 * subclass exposes the base behaviour: default answers, empty starting values, and bounded reading
 * and whole copying of the identity texts. The scripted link is driven through the base interface:
 * the test scripts a result, makes the call, then reads the log in the shared state. That state is
 * held separately from the link, so the log can still be read after the link is deleted. Frames
 * going up reach Collect, which stores them in the Received passed to Open.
 */
#include "core/physical_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "support/scripted_physical_device.h"

using namespace velko_rp1210;
using velko_test::LinkOp;
using velko_test::ScriptedLinkState;
using velko_test::ScriptedPhysicalDevice;

namespace {

// A link that overrides only the pure operations.
class MinimalLink : public CPhysicalDevice {
public:
    short Open(FrameCallback, void*) override { return 0; }
    void Close() override {}
    short PutFrame(FrameHdr*, unsigned int) override { return 0; }
    short Cmd2(short, RP1210_PROTOCOL, const void*, short, void*, short) override { return 0; }
    const char* GetProtocolSpeed(RP1210_PROTOCOL) override { return nullptr; }
    int FirmwareUpdate() override { return 0; }
};

// Passed to Open as the callback's context, so it must live as long as frames can arrive. It has
// no lock, and the test reads it once Inject has returned.
struct Received {
    std::vector<std::vector<uint8_t>> frames;
};

// Copies the bytes, so the record does not depend on the sender's buffer. A length of 0 is stored
// as an empty frame.
short Collect(void* context, void* frame, unsigned short length)
{
    auto* received = static_cast<Received*>(context);
    const uint8_t* bytes = static_cast<const uint8_t*>(frame);
    received->frames.emplace_back(bytes, bytes + length);
    return 0;
}

}  // namespace

TEST(PhysicalDevice, BaseOperationsRefuseSharingAllowEveryProtocolAndStartEmpty)
{
    MinimalLink link;
    // Zero refuses to share the link with another device number, so a link that wants sharing has
    // to override this.
    EXPECT_EQ(link.Support(2, L"W1,x", L""), 0);
    EXPECT_EQ(link.ProtocolSupport("J1939", Rp1210SystemStatus{}), 1);
    link.SetProtocolCount(RP1210_J1939, 1);
    EXPECT_EQ(link.m_szFirmwareVersion[0], '\0');
    EXPECT_EQ(link.m_szSerialNumber[0], '\0');
    for (const BusLoadBlock& block : link.m_BusLoad) {
        EXPECT_EQ(block.total, 0);
        EXPECT_EQ(block.others, 0);
        EXPECT_EQ(block.perClient[127], 0);
    }
    // An empty version text reads as 0.0, which puts a link that has not reported a version below
    // any positive firmware limit.
    EXPECT_EQ(link.FirmwareVersion(), 0.0);
}

TEST(PhysicalDevice, FirmwareVersionReadsTheTextWithinItsMember)
{
    ScriptedPhysicalDevice link;
    link.SetFirmwareVersion(0.016);
    // The number is stored as text with six decimals, enough to keep 0.015999 apart from 0.016,
    // the limit at which the device starts sending 'U'.
    EXPECT_STREQ(link.m_szFirmwareVersion, "0.016000");
    EXPECT_GE(link.FirmwareVersion(), 0.016);
    link.SetFirmwareVersion(0.015999);
    EXPECT_LT(link.FirmwareVersion(), 0.016);
    // A text the link left unterminated is read no further than the member.
    std::memset(link.m_szFirmwareVersion, '1', sizeof link.m_szFirmwareVersion);
    // The value is a row of ones: 30 digits give about 1.11e29 and 29 only about 1.11e28. Passing
    // therefore needs at least 30 characters to be read, with the member's end as the stop.
    EXPECT_GT(link.FirmwareVersion(), 1e29);
}

// A reconnection rewrites the identity texts on the link's thread while
// client threads copy them: every copy is one whole text, never a mix.
TEST(PhysicalDevice, IdentityTextsAreCopiedWholeWhileTheLinkRewritesThem)
{
    MinimalLink link;
    // The paired texts differ in length as well as in content, so a copy made halfway through a
    // rewrite would match neither.
    const char* versions[] = {"1.000000", "22.500000"};
    const char* serials[] = {"A", "SERIAL99"};
    // Both texts are set before the thread starts, otherwise an early copy could find them empty
    // and fail the comparison.
    link.SetFirmwareVersionText(versions[0]);
    link.SetSerialNumberText(serials[0]);
    std::atomic<bool> stop{false};
    std::thread linkThread([&] {
        for (int i = 0; !stop.load(); ++i) {
            link.SetFirmwareVersionText(versions[i & 1]);
            link.SetSerialNumberText(serials[i & 1]);
        }
    });
    for (int i = 0; i < 20000; ++i) {
        char version[CPhysicalDevice::kFirmwareVersionSize];
        char serial[CPhysicalDevice::kSerialNumberSize];
        link.CopyFirmwareVersion(version);
        link.CopySerialNumber(serial);
        ASSERT_TRUE(std::strcmp(version, versions[0]) == 0 || std::strcmp(version, versions[1]) == 0) << version;
        ASSERT_TRUE(std::strcmp(serial, serials[0]) == 0 || std::strcmp(serial, serials[1]) == 0) << serial;
    }
    stop = true;
    // The writer has to be finished before the serial number is set again, or it could overwrite
    // the long text before it is copied.
    linkThread.join();
    // A text longer than the member is cut to it and still ends in a NUL.
    link.SetSerialNumberText("0123456789ABCDEFGHIJ");
    char serial[CPhysicalDevice::kSerialNumberSize];
    link.CopySerialNumber(serial);
    // Of the 20 characters given, 16 remain, followed by the NUL.
    EXPECT_STREQ(serial, "0123456789ABCDEF");
}

TEST(ScriptedLink, RecordsCallsAndAnswersAsScripted)
{
    auto state = std::make_shared<ScriptedLinkState>();
    auto* link = new ScriptedPhysicalDevice(state);
    // The calls go through the base pointer, as they do from code that knows only the interface.
    // The delete below relies on the base destructor being virtual.
    CPhysicalDevice* device = link;
    Received received;

    state->SetOpenResult(0);
    EXPECT_EQ(device->Open(&Collect, &received), 0);
    state->SetSupportResult(1);
    EXPECT_EQ(device->Support(3, L"W1,2", nullptr), 1);

    FrameHdr frame{};
    // The 5 counts what follows the length field: three more header bytes and two of payload. With
    // the four bytes up to and including the length, the frame is 9 bytes long, the value PutFrame
    // returns.
    ASSERT_TRUE(WriteFrameHeader(&frame, kFrameData, RP1210_J1708, 5, 2, 1, 9));
    frame.payload[0] = 0x80;
    frame.payload[1] = 0x01;
    EXPECT_EQ(device->PutFrame(&frame, 3000), 9);  // the frame's full size by default
    // A queued result serves one call: the next PutFrame fails with -142 and the one after it
    // returns 9 again.
    state->QueuePutFrameResult(-142);
    EXPECT_EQ(device->PutFrame(&frame, 3000), -142);
    EXPECT_EQ(device->PutFrame(&frame, 3000), 9);

    const char command[] = {'U'};
    // No reply buffer is given, which the log must show as replyGiven being false.
    EXPECT_EQ(device->Cmd2(255, RP1210_CAN_CH2, command, 1, nullptr, 0), 0);
    device->SetProtocolCount(RP1210_CAN_CH2, 1);
    EXPECT_EQ(device->GetProtocolSpeed(RP1210_CAN), nullptr);
    state->SetProtocolSpeed("500000");
    EXPECT_STREQ(device->GetProtocolSpeed(RP1210_CAN), "500000");

    // Frames go up through the callback given to Open.
    const std::vector<uint8_t> notification{0x04, 0xFF, 0x00, 0x00};
    EXPECT_EQ(state->Inject(notification), 0);
    ASSERT_EQ(received.frames.size(), 1u);
    EXPECT_EQ(received.frames[0], notification);

    // Closing twice must be harmless, and both calls are logged.
    device->Close();
    device->Close();
    delete device;

    const auto puts = state->Calls(LinkOp::PutFrame);
    // The call answered with -142 is logged like the two that succeeded.
    ASSERT_EQ(puts.size(), 3u);
    EXPECT_EQ(puts[0].bytes, (std::vector<uint8_t>{0x01, 0x01, 0x00, 0x05, 0x02, 0x01, 0x09, 0x80, 0x01}));
    EXPECT_EQ(puts[0].timeoutMs, 3000u);
    const auto commands = state->Calls(LinkOp::Cmd2);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].kind, 255);
    EXPECT_EQ(commands[0].protocol, 13);
    EXPECT_EQ(commands[0].bytes, (std::vector<uint8_t>{'U'}));
    EXPECT_FALSE(commands[0].replyGiven);
    const auto support = state->Calls(LinkOp::Support);
    ASSERT_EQ(support.size(), 1u);
    EXPECT_EQ(support[0].deviceParams, L"W1,2");
    EXPECT_EQ(state->Count(LinkOp::Close), 2u);
    EXPECT_EQ(state->Count(LinkOp::Destroyed), 1u);
}

TEST(ScriptedLink, HeldPutFrameWaitsAndIsSafeAcrossThreads)
{
    auto state = std::make_shared<ScriptedLinkState>();
    ScriptedPhysicalDevice link(state);
    Received received;
    ASSERT_EQ(link.Open(&Collect, &received), 0);
    // The hold must be set before the sender starts, or its first frames could pass unhindered.
    state->HoldPutFrame(true);

    std::thread sender([&] {
        for (int i = 0; i < 50; ++i) {
            FrameHdr frame{};
            WriteFrameHeader(&frame, kFrameData, RP1210_CAN, 3, 0, 0, static_cast<uint8_t>(i));
            link.PutFrame(&frame, 3000);
        }
    });
    ASSERT_TRUE(state->WaitFor(LinkOp::PutFrame, 1, 10000));
    // A held call is logged before it blocks, so the first is visible while the sender, stuck
    // inside it, cannot make a second. The 50 ms wait is expected to run out.
    EXPECT_FALSE(state->WaitFor(LinkOp::PutFrame, 2, 50));
    state->HoldPutFrame(false);
    // The count is cumulative and includes the held call, hence 50 and not 49.
    ASSERT_TRUE(state->WaitFor(LinkOp::PutFrame, 50, 10000));
    sender.join();
    const auto puts = state->Calls(LinkOp::PutFrame);
    for (size_t i = 0; i < puts.size(); ++i) {
        // Byte 6 carries the loop number given to WriteFrameHeader, so this shows that no frame
        // was lost, repeated or reordered by the hold.
        EXPECT_EQ(puts[i].bytes[6], i);
    }
}
