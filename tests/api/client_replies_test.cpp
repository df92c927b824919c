// A connected client's adapter replies and the commands that wait for the
// engine or the adapter: the reply store keeps a reply only while one is
// awaited, callers that will not wait leave another's wait alone, the
// matchers' rules, one exchange per device at a time, and the protect-
// address command with its claim outcome.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/reply_exchange.h"
#include "support/client_device_env.h"
#include "support/elapsed_timer.h"

namespace velko_rp1210 {
namespace {

using velko_test::ClientDeviceEnv;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

class Replies : public ::testing::Test {
protected:
    void SetUp() override
    {
        short result = 0;
        client = env.Connect("J1939", 7, &result);
        ASSERT_NE(client, nullptr) << result;
    }
    void TearDown() override
    {
        if (client != nullptr) env.Disconnect(client);
    }
    void Put(CRp1210Client* to, Bytes reply) { to->PutCommand(reply.data(), static_cast<short>(reply.size())); }
    Bytes Get(unsigned long ms = 0)
    {
        Bytes buffer(8192);
        const short n = client->GetCommand(buffer.data(), static_cast<short>(buffer.size()), ms);
        buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buffer;
    }

    ClientDeviceEnv env;
    CRp1210Client* client = nullptr;
};

TEST_F(Replies, OneReplyIsKeptPerRequestAndOnlyWhileOneIsAwaited)
{
    Put(client, {0x04, 0x02, 0x01});
    EXPECT_TRUE(Get().empty());
    client->SetReplyAwaited(1);
    Put(client, {0x04, 0x02, 0x01});
    Put(client, {0x04, 0x02, 0x02});
    EXPECT_EQ(Get(), (Bytes{0x04, 0x02, 0x01}));
    EXPECT_TRUE(Get().empty());
    // A reply the store could never hold is dropped and the wait goes on.
    client->SetReplyAwaited(1);
    Put(client, Bytes(8191, 0x06));
    EXPECT_TRUE(client->ReplyAwaited());
    Put(client, {0x06, 1});
    EXPECT_EQ(Get(), (Bytes{0x06, 1}));
}

TEST_F(Replies, ACallerThatWillNotWaitLeavesTheAwaitedFlagAlone)
{
    client->SetReplyAwaited(1);
    char on = 1;
    EXPECT_EQ(client->SendCommand(16, &on, 1, 0), 0);
    char generic[1] = {0x77};
    EXPECT_EQ(client->SendCommand(14, generic, 1, 0), 0);
    EXPECT_TRUE(client->ReplyAwaited());
    // The waiter clears it when its wait ends, reply or not.
    unsigned char buffer[16];
    short length = sizeof buffer;
    EXPECT_EQ(client->GetIoctlResponse(buffer, &length, 1, 50), 283);
    EXPECT_FALSE(client->ReplyAwaited());
}

struct IoctlReplyCase {
    Bytes reply;
    unsigned long id;
    short result;
};

TEST_F(Replies, IoctlRepliesMatchTheirId)
{
    const std::vector<IoctlReplyCase> cases = {
        {{0xE1, 0x02, 0x8F}, 2, 143},
        {{0xE1, 0x02, 0x8F}, 1, 283},            // an error for another request is skipped
        {{0x04, 0x01, 0, 0, 0, 0}, 1, 0},
        {{0x04, 0x02, 0x01}, 1, 283},
        {{0x04, 0x07}, 7, 144},                  // no such ioctl
        {{0x06, 0, 1, 0, 0, 0xFF, 0, 0, 0}, 0x10000, 144},
        {{0x06, 0, 1, 0, 0, 0, 0, 0, 0}, 0x10000, 0},
        {{0x06, 0, 1, 0, 0}, 0x10000, 283},
        {{0x06, 0, 1, 0, 2, 1}, 0x10002, 283},   // too short to carry its answer
        {{0x06, 0, 1, 0, 2, 1, 4}, 0x10002, 0},
        {{0x22, 0x00}, 1, 283},
    };
    for (const IoctlReplyCase& c : cases) {
        client->SetReplyAwaited(1);
        Put(client, c.reply);
        unsigned char buffer[64];
        short length = sizeof buffer;
        EXPECT_EQ(client->GetIoctlResponse(buffer, &length, c.id, 100), c.result)
            << ::testing::PrintToString(c.reply) << " for " << c.id;
        if (c.result == 0) {
            EXPECT_EQ(length, static_cast<short>(c.reply.size()));
        }
    }
    // Command replies: the code, and more than the code alone.
    const std::vector<IoctlReplyCase> commands = {
        {{'P', 3}, 'P', 0}, {{'P'}, 'P', 283}, {{'Q', 0}, 'P', 283}, {{0x77, 0}, 0x77, 144}};
    for (const IoctlReplyCase& c : commands) {
        client->SetReplyAwaited(1);
        Put(client, c.reply);
        unsigned char buffer[64];
        short length = sizeof buffer;
        EXPECT_EQ(client->GetCommandResponse(buffer, &length, c.id, 100), c.result) << ::testing::PrintToString(c.reply);
    }
}

// Two clients of one device: while one waits for its reply the other's
// exchange waits, so the reply every client of the device is handed is
// kept only by the one that asked.
TEST_F(Replies, ExchangesOfOneDeviceFollowOneAnother)
{
    short result = 0;
    CRp1210Client* other = env.Connect("CAN", 7, &result);
    ASSERT_NE(other, nullptr) << result;
    std::atomic<bool> inside{false};
    std::thread first([&] {
        ReplyExchange exchange(*client);
        inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Put(client, {0x04, 0x01, 0, 0, 0, 0});
        Put(other, {0x04, 0x01, 0, 0, 0, 0});
    });
    while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = Clock::now();
    {
        ReplyExchange exchange(*other);
        EXPECT_GE(MsSince(start), 250);
        unsigned char buffer[16];
        short length = sizeof buffer;
        EXPECT_EQ(other->GetIoctlResponse(buffer, &length, 1, 50), 283);
    }
    first.join();
    EXPECT_EQ(Get().size(), 6u);
    env.Disconnect(other);
}

class ProtectAddress : public ::testing::Test {
protected:
    void Connect(bool engines)
    {
        if (engines) env.devices.InstallJ1939Engines();
        short result = 0;
        client = env.Connect("J1939", 7, &result);
        ASSERT_NE(client, nullptr) << result;
    }
    void TearDown() override
    {
        if (client != nullptr) env.Disconnect(client);
    }
    // The 10-byte record: address, NAME (least significant byte first), mode.
    static Bytes Record(uint8_t address, uint8_t mode)
    {
        return {address, 1, 2, 3, 4, 5, 6, 7, 8, mode};
    }
    short Protect(Bytes record, short command = 19)
    {
        return client->SendCommand(command, reinterpret_cast<char*>(record.data()), static_cast<short>(record.size()), 0);
    }

    ClientDeviceEnv env;
    CRp1210Client* client = nullptr;
};

TEST_F(ProtectAddress, ABlockingClaimReturnsTheEnginesOutcome)
{
    Connect(true);
    for (const auto& outcome : std::vector<std::pair<short, short>>{{3, 0}, {5, 146}}) {
        std::atomic<short> result{-1};
        std::thread claim([&] { result = Protect(Record(0x80, 0)); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(result.load(), -1);
        client->SetJ1939Address(0x80, outcome.first);
        claim.join();
        EXPECT_EQ(result.load(), outcome.second);
    }
    // Returning at once, and the release (command 31, or address 255).
    EXPECT_EQ(Protect(Record(0x81, 2)), 0);
    client->SetJ1939Address(0x81, 3);
    EXPECT_EQ(client->J1939Address(), 0x81);
    EXPECT_EQ(client->SendCommand(31, nullptr, 0, 0), 0);
    EXPECT_EQ(client->J1939Address(), 255);
    EXPECT_EQ(client->ClaimState(), 0);
    client->SetJ1939Address(0x82, 3);
    EXPECT_EQ(Protect(Record(255, 0)), 0);
    EXPECT_EQ(client->J1939Address(), 255);
}

TEST_F(ProtectAddress, RecordsAndModesTheCommandRefuses)
{
    Connect(true);
    Bytes nine = Record(0x80, 0);
    nine.pop_back();
    EXPECT_EQ(Protect(nine), 144);
    EXPECT_EQ(Protect(Record(0x80, 3)), 144);
    EXPECT_EQ(Protect(Record(0x80, 1)), 158);  // no notification handle
    EXPECT_EQ(client->SendCommand(19, nullptr, 10, 0), 144);
}

TEST_F(ProtectAddress, AClaimWithNoEngineToMakeItReturnsWithoutWaitingForAnOutcome)
{
    Connect(false);
    // A blocking claim that waited for an outcome would wait without a
    // limit, since no engine reports one: 10 s of slack for a claim that
    // returns.
    auto claim = std::async(std::launch::async, [&] { return Protect(Record(0x80, 0)); });
    const bool returned = claim.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the claim waits for an outcome no engine gives";
    if (!returned) client->Disconnect();  // ends the wait, so that the test can end
    EXPECT_EQ(claim.get(), 136);
}

TEST_F(ProtectAddress, ABlockingClaimEndsWhenTheClientIsDisconnected)
{
    Connect(true);
    std::atomic<short> result{-1};
    CRp1210Client* gone = client;
    client = nullptr;
    std::thread claim([&] {
        Bytes record = Record(0x80, 0);
        result = gone->SendCommand(19, reinterpret_cast<char*>(record.data()), 10, 0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(gone->Disconnect(), 0);
    claim.join();
    EXPECT_EQ(result.load(), 148);
    ClientDeviceEnv::ReleaseLast(gone);
}

}  // namespace
}  // namespace velko_rp1210
