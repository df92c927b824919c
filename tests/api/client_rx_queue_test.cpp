// The client's receive side: which frames it stores, the record it returns
// with and without echo, checksums, the adapter's framing, overflow, short
// frames and blocking reads.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "api/client.h"
#include "support/client_frames.h"
#include "support/client_under_test.h"

namespace velko_rp1210 {
namespace {

using velko_test::AsFrame;
using velko_test::ClientFrame;
using velko_test::ClientUnderTest;
using velko_test::ShortClientFrame;
using Bytes = std::vector<uint8_t>;

// The id each test client is built with. A frame carrying it counts as the client's own traffic,
// which matters for echo and for confirmations.
constexpr uint8_t kOwnId = 3;
constexpr uint8_t kOtherId = 9;

// Each test makes its own client through Make, since protocol and ring size differ. Put and Read
// then drive PutMessage and ReadMessage without a device or link.
class ReceiveQueue : public ::testing::Test {
protected:
    // Replaces the client pointer without releasing an earlier one, so a test that calls it again
    // must release first. Filter mode 0 opens the queue; without it the frames put by the tests
    // would be dropped. A failed ASSERT here leaves only this helper, not the test.
    void Make(RP1210_PROTOCOL protocol, uint32_t rxSize = 8192)
    {
        client = new ClientUnderTest(protocol, kOwnId, rxSize);
        ASSERT_TRUE(client->CreateQueues());
        client->RxQueue()->SetFilterMode(0);
    }
    void TearDown() override
    {
        if (client != nullptr) client->Release();
    }
    // Takes the frame by value, so edits made by PutMessage could not be seen by the caller. Tests
    // that check that the frame stays unchanged call PutMessage directly.
    void Put(Bytes frame) { client->PutMessage(AsFrame(frame)); }
    // One record, read into a buffer of exactly `size` bytes.
    Bytes Read(short size = 64)
    {
        Bytes buffer(static_cast<size_t>(size));
        const short n = client->ReadMessage(reinterpret_cast<char*>(buffer.data()), size, 0);
        lastResult = n;
        // Error results are negative and would become a huge size after the cast, so they give an
        // empty vector. An empty return therefore means either no record or an error; lastResult
        // tells which.
        buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buffer;
    }

    ClientUnderTest* client = nullptr;
    short lastResult = 0;
};

// Filter mode 1 with no filter set drops the frame when it is put. A record starts with four time
// stamp bytes, here 1 2 3 4, followed by the message.
TEST_F(ReceiveQueue, FreshQueueStoresNothingUntilFiltersPass)
{
    Make(RP1210_CAN);
    client->RxQueue()->SetFilterMode(1);
    Put(ClientFrame(RP1210_CAN, kOtherId, {0, 0x07, 0xE8, 0x11}));
    EXPECT_TRUE(Read().empty());
    EXPECT_EQ(0, lastResult);
    client->RxQueue()->SetFilterMode(0);
    Put(ClientFrame(RP1210_CAN, kOtherId, {0, 0x07, 0xE8, 0x11}));
    EXPECT_EQ((Bytes{1, 2, 3, 4, 0, 0x07, 0xE8, 0x11}), Read());
}

// The echo mode in force when a frame is put decides whether an own frame is kept: the one put
// before SetEchoMode(1) never turns up later. With echo on, byte 4 of the record is 1 for own
// frames and 0 for others, and the time stamp is stored high byte first.
TEST_F(ReceiveQueue, EchoModeStoresOwnFramesWithTheEchoByte)
{
    Make(RP1210_CAN);
    Put(ClientFrame(RP1210_CAN, kOwnId, {0, 0x01, 0x23}));
    EXPECT_TRUE(Read().empty());
    client->RxQueue()->SetEchoMode(1);
    Put(ClientFrame(RP1210_CAN, kOwnId, {0, 0x01, 0x23}, 0xA0B0C0D0));
    Put(ClientFrame(RP1210_CAN, kOtherId, {0, 0x01, 0x24}, 0x0A0B0C0D));
    EXPECT_EQ((Bytes{0xA0, 0xB0, 0xC0, 0xD0, 1, 0, 0x01, 0x23}), Read());
    EXPECT_EQ((Bytes{0x0A, 0x0B, 0x0C, 0x0D, 0, 0, 0x01, 0x24}), Read());
}

// A frame whose length field leaves no room for the device ID, client ID,
// handle and timestamp is dropped; one with fewer data bytes than the
// protocol's rules look at is judged on the bytes it has (the frames are
// built at their exact size, so a read past one shows under the address
// sanitizer).
struct ShortFrameCase {
    RP1210_PROTOCOL protocol;
    // The records read back from the frames of no data and of data 00 00.
    std::vector<Bytes> records;
};

TEST_F(ReceiveQueue, ShortFramesAreDroppedWithoutReadingPastThem)
{
    const Bytes timestampOnly = {1, 2, 3, 4};
    const Bytes twoZeros = {1, 2, 3, 4, 0, 0};
    const ShortFrameCase cases[] = {
        {RP1210_J1939, {timestampOnly, twoZeros}},
        {RP1210_ISO15765, {timestampOnly, twoZeros}},
        // Too short for the KWP2000 length and checksum: both dropped.
        {RP1210_KWP2000, {}},
        // No checksum byte in the empty frame; 00 is the checksum of 00.
        {RP1210_J1708, {{1, 2, 3, 4, 0}}},
        {RP1210_CAN, {timestampOnly, twoZeros}},
    };
    for (const ShortFrameCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.protocol));
        Make(c.protocol);
        client->SetDriverPacketizes(true);
        client->SetKwp2000Mode(true);
        for (uint8_t length = 0; length < 7; ++length) Put(ShortClientFrame(c.protocol, length));
        EXPECT_EQ(0, client->RxQueue()->RecordCount());
        // Frames with fewer data bytes than the rules look at.
        Put(ClientFrame(c.protocol, kOtherId, {}));
        Put(ClientFrame(c.protocol, kOtherId, {0x00, 0x00}));
        std::vector<Bytes> records;
        for (Bytes record = Read(); !record.empty(); record = Read()) records.push_back(record);
        EXPECT_EQ(c.records, records);
        EXPECT_EQ(0, lastResult);
        client->Release();
        client = nullptr;
    }
}

// The bytes including the checksum must add up to 0 modulo 256: 0x80 + 0x01 + 0x02 = 0x83, and
// 0x83 + 0x7D = 0x100. With 0x7E the sum ends in 1 and the frame is dropped. The lone 0x00 adds up
// correctly, yet nothing is left once it is stripped.
TEST_F(ReceiveQueue, J1708ChecksumIsCheckedAndStrippedOnTheClientsCopy)
{
    Make(RP1210_J1708);
    // MID 0x80, data 01 02, checksum 0x7D.
    Bytes good = ClientFrame(RP1210_J1708, kOtherId, {0x80, 0x01, 0x02, 0x7D});
    const Bytes sent = good;
    client->PutMessage(AsFrame(good));
    EXPECT_EQ(sent, good);
    Put(ClientFrame(RP1210_J1708, kOtherId, {0x80, 0x01, 0x02, 0x7E}));
    EXPECT_EQ((Bytes{1, 2, 3, 4, 0x80, 0x01, 0x02}), Read());
    EXPECT_TRUE(Read().empty());
    // A frame of its checksum alone carries no message.
    Put(ClientFrame(RP1210_J1708, kOtherId, {0x00}));
    EXPECT_TRUE(Read().empty());
    EXPECT_EQ(0, client->RxQueue()->RecordCount());
    // Raw mode neither checks nor strips: the frame with the wrong checksum 0x7E is now stored
    // whole.
    client->SetJ1708Raw(true);
    Put(ClientFrame(RP1210_J1708, kOtherId, {0x80, 0x01, 0x02, 0x7E}));
    EXPECT_EQ((Bytes{1, 2, 3, 4, 0x80, 0x01, 0x02, 0x7E}), Read());
}

TEST_F(ReceiveQueue, Kwp2000ChecksumAndLengthAreEditedOnTheClientsCopy)
{
    Make(RP1210_KWP2000);
    client->SetKwp2000Mode(true);
    // H, 16-bit length 00 04, byte 3, data 11 22, checksum 0x33 over bytes 4 to D - 2.
    Bytes frame = ClientFrame(RP1210_KWP2000, kOtherId, {0x80, 0x00, 0x04, 0x05, 0x11, 0x22, 0x33});
    const Bytes sent = frame;
    client->PutMessage(AsFrame(frame));
    EXPECT_EQ(sent, frame);
    // Read back without the checksum, the length one smaller, and the
    // framing bytes 1 to 3 dropped by the read.
    EXPECT_EQ((Bytes{1, 2, 3, 4, 0x80, 0x11, 0x22}), Read());
    // The data add up to 0x11 + 0x22 = 0x33, so 0x34 is a mismatch and the frame is dropped. The
    // single byte 0xFF after it has no room for length or checksum and is dropped too.
    Put(ClientFrame(RP1210_KWP2000, kOtherId, {0x80, 0x00, 0x04, 0x05, 0x11, 0x22, 0x34}));
    EXPECT_TRUE(Read().empty());
    Put(ClientFrame(RP1210_KWP2000, kOtherId, {0xFF}));
    EXPECT_TRUE(Read().empty());
}

// The swap exchanges message bytes 1 and 2, so 68 6A F1 reads as 68 F1 6A. Their place in the
// record depends on echo: offsets 5 and 6 without it, 6 and 7 with it. The buffers match the
// records exactly, 4 + 3 = 7 and 4 + 1 + 3 = 8 bytes, so the last swapped byte is also the last
// one in the buffer.
TEST_F(ReceiveQueue, J1850LittleEndianSwapStaysInsideTheRecord)
{
    Make(RP1210_J1850_VPW);
    client->SetJ1850Modes(false, true);
    Put(ClientFrame(RP1210_J1850_VPW, kOtherId, {0x68, 0x6A, 0xF1}));
    EXPECT_EQ((Bytes{1, 2, 3, 4, 0x68, 0xF1, 0x6A}), Read(7));
    // With echo on, a record of 7 bytes holds only 2 data bytes: nothing to
    // swap, and nothing is written past the caller's 7-byte buffer.
    client->RxQueue()->SetEchoMode(1);
    Put(ClientFrame(RP1210_J1850_VPW, kOtherId, {0x68, 0x6A}));
    EXPECT_EQ((Bytes{1, 2, 3, 4, 0, 0x68, 0x6A}), Read(7));
    Put(ClientFrame(RP1210_J1850_VPW, kOtherId, {0x68, 0x6A, 0xF1}));
    EXPECT_EQ((Bytes{1, 2, 3, 4, 0, 0x68, 0xF1, 0x6A}), Read(8));
}

TEST_F(ReceiveQueue, J1850FramingIsUndoneOnRead)
{
    Make(RP1210_J1850_VPW);
    // The first argument turns the adapter's framing on, the second the byte swap. Of the six data
    // bytes put below, the first and the fourth are removed, which leaves four.
    client->SetJ1850Modes(true, false);
    // The adapter's header byte, the message 68 6A, its length byte, then F1 10.
    Put(ClientFrame(RP1210_J1850_VPW, kOtherId, {0x03, 0x68, 0x6A, 0x02, 0xF1, 0x10}));
    EXPECT_EQ((Bytes{1, 2, 3, 4, 0x68, 0x6A, 0xF1, 0x10}), Read());
}

TEST_F(ReceiveQueue, OverflowIsReportedOnceAfterEmptyingTheQueue)
{
    // The first record takes 16 of the 30 bytes, so 14 are left and the second, equally long,
    // overflows. The read that reports this also discards the first record; afterwards the queue
    // stores again as usual.
    Make(RP1210_CAN, 30);
    Put(ClientFrame(RP1210_CAN, kOtherId, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));  // 16 bytes in the ring
    Put(ClientFrame(RP1210_CAN, kOtherId, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));  // does not fit
    Read();
    EXPECT_EQ(-139, lastResult);
    EXPECT_EQ(0, client->RxQueue()->RecordCount());
    Read();
    EXPECT_EQ(0, lastResult);
    Put(ClientFrame(RP1210_CAN, kOtherId, {0, 7, 0xE8}));
    EXPECT_EQ((Bytes{1, 2, 3, 4, 0, 7, 0xE8}), Read());
}

TEST_F(ReceiveQueue, SmallBufferLeavesTheRecordForALargerOne)
{
    Make(RP1210_CAN);
    Put(ClientFrame(RP1210_CAN, kOtherId, {1, 0x18, 0xFE, 0xF1, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}));
    // The record is 4 + 13 = 17 bytes. A read with 10 bytes fails but does not consume it, so the
    // next read with exactly 17 succeeds.
    Read(10);
    EXPECT_EQ(-141, lastResult);
    EXPECT_EQ(17u, Read(17).size());
    char byte = 0;
    EXPECT_EQ(-601, client->ReadMessage(nullptr, 10, 0));
    // A one-byte buffer is no error while the queue is empty: the size is compared only with a
    // record that is there. The null buffer above is refused even though the queue is empty.
    EXPECT_EQ(0, client->ReadMessage(&byte, 1, 0));
}

TEST_F(ReceiveQueue, BlockingReadWakesWithTheHardwareError)
{
    Make(RP1210_CAN);
    std::thread link([&] {
        // Gives the main thread time to enter the blocking read, so that the status change has to
        // wake it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        client->HWStatusChange(142);
    });
    char buffer[64];
    EXPECT_EQ(-142, client->ReadMessage(buffer, sizeof buffer, 1));
    link.join();
    // Reported once.
    EXPECT_EQ(0, client->ReadMessage(buffer, sizeof buffer, 0));
}

// The queue wakes only a reader that waits: a blocking reader racing a
// writer gets every record, none left behind until its time-out.
TEST_F(ReceiveQueue, BlockingReadsRacingTheWriterMissNoRecord)
{
    // Large enough for the whole run, so a slow reader cannot cause an overflow: a 10-byte message
    // takes 16 bytes in the ring, so these 4-byte ones take 10, and 20000 of them need 200000 of
    // the 262144 bytes.
    Make(RP1210_CAN, 1 << 18);
    client->SetBlockingTimeout(5000);
    constexpr int kFrames = 20000;
    std::thread writer([&] {
        for (int i = 0; i < kFrames; ++i) {
            // The counter fits in two bytes because kFrames is below 65536. It is read back at
            // record bytes 6 and 7, behind four time stamp bytes and two message bytes, which
            // proves order as well as number.
            Put(ClientFrame(RP1210_CAN, kOtherId, {0, 0x01, uint8_t(i >> 8), uint8_t(i)}, uint32_t(i)));
            if (i % 7 == 0) std::this_thread::yield();
        }
    });
    int got = 0;
    for (; got < kFrames; ++got) {
        Bytes buffer(64);
        const short n = client->ReadMessage(reinterpret_cast<char*>(buffer.data()), 64, 1);
        // A full record is 4 + 4 = 8 bytes. A time-out or an error gives another value and ends
        // the loop early, leaving got below kFrames.
        if (n != 8) break;
        if (buffer[6] != uint8_t(got >> 8) || buffer[7] != uint8_t(got)) break;
    }
    // Joined before the check, because the writer uses this test's client and must finish even
    // when the reader stopped early.
    writer.join();
    EXPECT_EQ(got, kFrames);
}

TEST_F(ReceiveQueue, BlockingReadWithATimeOutReturnsNothing)
{
    Make(RP1210_CAN);
    client->SetBlockingTimeout(30);
    char buffer[64];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, client->ReadMessage(buffer, sizeof buffer, 1));
    // Running out of time gives 0, not an error code. The bound is 5 ms below the time-out to
    // allow for timer granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
}

TEST_F(ReceiveQueue, J1939EchoIsStoredOnlyAfterASuccessfulConfirmation)
{
    Make(RP1210_J1939);
    client->SetDriverPacketizes(true);
    client->SetClaim(0x21, 3);
    client->RxQueue()->SetEchoMode(1);
    // Byte 5 is the client's id and byte 6 the handle, 7, which the confirmation below carries as
    // well.
    const Bytes header = {1, RP1210_J1939, 0, 0, 2, kOwnId, 7};
    Bytes message(20, 0x55);
    message[3] = 0x06;
    message[4] = 0x21;
    client->AppendEcho(reinterpret_cast<const FrameHdr*>(header.data()), message.data(),
                       static_cast<short>(message.size()));
    ASSERT_EQ(1, client->RxQueue()->EchoCount());
    // A confirmation: PGN 0, how/priority 0x40, source, destination, then
    // its data, of which byte 1 (frame byte 18) is the result.
    Bytes confirm = ClientFrame(RP1210_J1939, kOwnId, {0, 0, 0, 0x40, 0x21, 0x05, 0x21, 0x00}, 0x11223344, 1, 7);
    Put(confirm);
    EXPECT_EQ(0, client->RxQueue()->EchoCount());
    Bytes record = Read(64);
    // 4 time stamp bytes, the echo byte and the 20 message bytes make 25. The time stamp comes
    // from the confirmation, while the message is the one saved by AppendEcho.
    ASSERT_EQ(4u + 1u + message.size(), record.size());
    EXPECT_EQ((Bytes{0x11, 0x22, 0x33, 0x44, 1}), Bytes(record.begin(), record.begin() + 5));
    EXPECT_EQ(message, Bytes(record.begin() + 5, record.end()));

    client->AppendEcho(reinterpret_cast<const FrameHdr*>(header.data()), message.data(),
                       static_cast<short>(message.size()));
    // Frame byte 18 is 7 header bytes, 4 time stamp bytes and message byte 7. A result other than
    // 0 still removes the waiting echo, but no record is made of it.
    confirm[18] = 1;
    Put(confirm);
    EXPECT_EQ(0, client->RxQueue()->EchoCount());
    EXPECT_TRUE(Read().empty());
    // The client's own traffic from its claimed address is not stored.
    Put(ClientFrame(RP1210_J1939, kOtherId, {0xEE, 0xFE, 0, 6, 0x21, 0xFF, 1}));
    EXPECT_TRUE(Read().empty());
}

// A first message byte of 1 marks a confirmation. It reaches its sender even with echo off, while
// another client's is dropped although the filters are open. Type 0 is ordinary data and is stored
// whoever it belongs to, 4 + 6 = 10 bytes here.
TEST_F(ReceiveQueue, Iso15765ConfirmationGoesOnlyToTheSender)
{
    Make(RP1210_ISO15765);
    Put(ClientFrame(RP1210_ISO15765, kOtherId, {1, 0, 0, 7, 0xE0}));
    EXPECT_TRUE(Read().empty());
    Put(ClientFrame(RP1210_ISO15765, kOwnId, {1, 0, 0, 7, 0xE0}));
    EXPECT_EQ((Bytes{1, 2, 3, 4, 1, 0, 0, 7, 0xE0}), Read());
    Put(ClientFrame(RP1210_ISO15765, kOtherId, {0, 0, 0, 7, 0xE8, 0x02}));
    EXPECT_EQ(10u, Read().size());
}

// Without promiscuous mode the frame with id 0xFF is kept and the one with another client's id is
// dropped. Promiscuous mode keeps the latter too and puts its id between time stamp and message.
TEST_F(ReceiveQueue, ObdClientsSeeReplyFramesAndPromiscuousOnesSeeAll)
{
    Make(RP1210_OBDII);
    Put(ClientFrame(RP1210_OBDII, kOtherId, {0x41, 0x0C}));
    Put(ClientFrame(RP1210_OBDII, 0xFF, {0x41, 0x0D}));
    EXPECT_EQ((Bytes{1, 2, 3, 4, 0x41, 0x0D}), Read());
    EXPECT_TRUE(Read().empty());
    client->SetPromiscuous(1);
    Put(ClientFrame(RP1210_OBDII, kOtherId, {0x41, 0x0C}));
    EXPECT_EQ((Bytes{1, 2, 3, 4, kOtherId, 0x41, 0x0C}), Read());
}

TEST_F(ReceiveQueue, DisconnectedQueueGives148)
{
    Make(RP1210_CAN);
    Put(ClientFrame(RP1210_CAN, kOtherId, {0, 7, 0xE8}));
    // After Flush(1) a read answers with the error, and the record put before is not handed out.
    client->RxQueue()->Flush(1);
    Read();
    EXPECT_EQ(-148, lastResult);
}

}  // namespace
}  // namespace velko_rp1210
