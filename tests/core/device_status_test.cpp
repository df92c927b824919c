// The device object: attaching clients (J1939 transport mode, the 'U' and
// 'S' adapter commands, client counts and masks), hardware status storage
// and the status changes clients are told of, liveness, and the process's
// OBD engine.
#include <gtest/gtest.h>

#include <vector>

#include "core/device.h"
#include "core/device_registry.h"
#include "support/device_test_support.h"

using namespace velko_rp1210;
using velko_test::ClientCall;
using velko_test::DeviceTestClient;
using velko_test::DeviceTestEnv;
using velko_test::FakeObdEngine;
using velko_test::LinkCall;
using velko_test::LinkOp;
using velko_test::RxFrame;
using velko_test::StatusFrame;
using velko_test::WaitUntil;

using Bytes = std::vector<uint8_t>;

namespace {

// Returns the status block as a copy, so a result already held does not follow later changes and
// tests call this again after each one. Byte 0 holds the adapter's state with bit 0x01 for online,
// and byte 1 the number of attached clients. From byte 2 on, the tests read pairs of a state byte
// and a count byte, such as 6 and 7 for CAN.
Rp1210SystemStatus StatusOf(CDevice* device)
{
    Rp1210SystemStatus status;
    device->GetHwStatus(&status);
    return status;
}

// The one-byte commands sent with Cmd2, as (protocol, byte) pairs.
std::vector<std::pair<int, char>> Commands(const std::shared_ptr<velko_test::ScriptedLinkState>& link)
{
    std::vector<std::pair<int, char>> commands;
    for (const LinkCall& call : link->Calls(LinkOp::Cmd2)) {
        // Longer Cmd2 payloads are skipped, so a data byte that happens to equal 'U' or 'S' is not
        // taken for a command.
        if (call.bytes.size() == 1) {
            commands.emplace_back(call.protocol, static_cast<char>(call.bytes[0]));
        }
    }
    return commands;
}

}  // namespace

TEST(DeviceConnect, J1939ClientsOfOneChannelShareTheirTransportMode)
{
    DeviceTestEnv env;
    // Scripted before the first Connect, because it applies to the next link. Later clients of the
    // same device share that link and need no script of their own.
    env.NextLink()->SetSupportResult(1);
    DeviceTestClient* first = env.Connect("J1939", RP1210_J1939, 2, nullptr, true);
    ASSERT_NE(first, nullptr);
    CDevice* device = first->Device();
    EXPECT_EQ(device->J1939TpMode(RP1210_J1939), 1);
    short result = 0;
    // The last argument asks for a transport mode. The channel already runs in mode 1, so asking
    // for the other one yields no client and leaves 149 in result.
    EXPECT_EQ(env.Connect("J1939", RP1210_J1939, 3, &result, false), nullptr);
    EXPECT_EQ(result, 149);
    // The refused connect must leave the slot it shares with the first client intact, token queue
    // included.
    EXPECT_NE(device->Slot(RP1210_J1939)->m_TokenQ.load(), nullptr);
    DeviceTestClient* second = env.Connect("J1939", RP1210_J1939, 3, &result, true);
    ASSERT_NE(second, nullptr);
    // Two, not three: the refused client was never counted.
    EXPECT_EQ(device->ClientCount(RP1210_J1939), 2);
    env.Disconnect(second);
    env.Disconnect(first);
}

// The transport mode belongs to a channel: the first client of a second
// channel sets that channel's mode and leaves the first channel's alone.
TEST(DeviceConnect, EachJ1939ChannelKeepsItsOwnTransportMode)
{
    DeviceTestEnv env;
    env.NextLink()->SetSupportResult(1);
    DeviceTestClient* first = env.Connect("J1939", RP1210_J1939, 2, nullptr, true);
    ASSERT_NE(first, nullptr);
    CDevice* device = first->Device();
    DeviceTestClient* other = env.Connect("J1939_CH2", RP1210_J1939_CH2, 2, nullptr, false);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(device->J1939TpMode(RP1210_J1939), 1);
    EXPECT_EQ(device->J1939TpMode(RP1210_CAN), 1) << "the engine reads the mode through its CAN twin too";
    // Were the mode kept per device, this would read 1, or the checks above would read 0.
    EXPECT_EQ(device->J1939TpMode(RP1210_J1939_CH2), 0);
    short result = 0;
    DeviceTestClient* second = env.Connect("J1939", RP1210_J1939, 3, &result, true);
    // EXPECT rather than ASSERT, with a null check at the end, so that a failure here still
    // reaches the disconnects below.
    EXPECT_NE(second, nullptr) << "refused with " << result;
    short refused = 0;
    // The same request for mode 1 was just accepted on the first channel. It fails here because
    // this channel's first client set mode 0, so the comparison is made channel by channel.
    EXPECT_EQ(env.Connect("J1939_CH2", RP1210_J1939_CH2, 3, &refused, true), nullptr);
    EXPECT_EQ(refused, 149);
    if (second != nullptr) env.Disconnect(second);
    env.Disconnect(other);
    env.Disconnect(first);
}

TEST(DeviceConnect, UGoesOutForTheFirstJ1939ClientOfAChannelOnNewFirmwareWithoutCanClients)
{
    struct Case {
        double firmware;
        bool canClientFirst;
        bool expectU;
    };
    // The firmware limit is inclusive: 0.016 sends 'U' and 0.015999 does not. The third case keeps
    // the sufficient version but attaches a CAN client to the channel first, which alone
    // suppresses the command.
    const Case cases[] = {{0.016, false, true}, {0.015999, false, false}, {0.016, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firmware);
        // A fresh environment for each case gives it its own link and call log, so a 'U' sent in
        // one case cannot be counted in the next.
        DeviceTestEnv env;
        env.SetFirmwareVersion(c.firmware);
        env.NextLink()->SetSupportResult(1);
        DeviceTestClient* can = c.canClientFirst ? env.Connect("CAN_CH2", RP1210_CAN_CH2, 2) : nullptr;
        DeviceTestClient* j1939 = env.Connect("J1939_CH2", RP1210_J1939_CH2, 2);
        ASSERT_NE(j1939, nullptr);
        auto commands = Commands(env.LastLink());
        bool sawU = false;
        for (const auto& command : commands) {
            // The command is addressed to the channel's CAN protocol, although it is the J1939
            // client that causes it.
            sawU = sawU || (command.second == 'U' && command.first == RP1210_CAN_CH2);
        }
        EXPECT_EQ(sawU, c.expectU);
        env.Disconnect(j1939);
        if (can != nullptr) {
            env.Disconnect(can);
        }
    }
}

TEST(DeviceConnect, EveryCanConnectSendsSBeforeTheLinkHearsTheCount)
{
    DeviceTestEnv env;
    env.NextLink()->SetSupportResult(1);
    DeviceTestClient* first = env.Connect("CAN_CH3", RP1210_CAN_CH3, 2);
    DeviceTestClient* second = env.Connect("CAN_CH3", RP1210_CAN_CH3, 2);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    auto link = env.LastLink();
    std::vector<std::string> order;
    // The log is read in call order and before any disconnect, so it should contain no "count-"
    // entry.
    for (const LinkCall& call : link->Calls()) {
        if (call.op == LinkOp::Cmd2 && call.bytes == Bytes{'S'} && call.protocol == RP1210_CAN_CH3) {
            order.push_back("S");
        } else if (call.op == LinkOp::SetProtocolCount && call.protocol == RP1210_CAN_CH3) {
            order.push_back(call.kind == 1 ? "count+" : "count-");
        }
    }
    // The second client joins a channel already in use and still causes its own 'S', unlike 'U',
    // which belongs to a channel's first J1939 client.
    EXPECT_EQ(order, (std::vector<std::string>{"S", "count+", "S", "count+"}));
    env.Disconnect(second);
    env.Disconnect(first);
}

TEST(DeviceConnect, ClientsAreCountedInTheirGroupAndGetTheirGroupsMask)
{
    DeviceTestEnv env;
    env.NextLink()->SetSupportResult(1);
    DeviceTestClient* analog = env.Connect("ANALOG_IN_1", RP1210_ANALOG_IN_1, 2);
    DeviceTestClient* can = env.Connect("CAN", RP1210_CAN, 2);
    ASSERT_NE(analog, nullptr);
    ASSERT_NE(can, nullptr);
    CDevice* device = can->Device();
    Rp1210SystemStatus status = StatusOf(device);
    EXPECT_EQ(status.bytes[1], 2);
    EXPECT_EQ(status.bytes[11], 1) << "ANALOG_IN_1 counts with the serial links";
    EXPECT_EQ(status.bytes[7], 1);

    Rp1210SystemStatus mask;
    // Only bytes 0 and 14 are opened for ANALOG_IN_1, while its clients are counted in byte 11. A
    // mask position therefore cannot be worked out from the position of the count.
    device->GetHwMask(analog, &mask, RP1210_ANALOG_IN_1);
    Bytes expected(24, 0);
    expected[0] = 0xFF;
    expected[14] = 0xFF;
    EXPECT_EQ(Bytes(mask.bytes, mask.bytes + 24), expected);

    DeviceTestClient stranger(RP1210_CAN);
    stranger.SetClientId(100);
    const size_t counts = env.LastLink()->Count(LinkOp::SetProtocolCount);
    // Disconnecting a client that was never attached returns 0 like a normal disconnect, so the
    // result does not tell the two apart. The unchanged count and the absence of a new
    // SetProtocolCount call do.
    EXPECT_EQ(device->Disconnect(&stranger), 0);
    EXPECT_EQ(StatusOf(device).bytes[1], 2) << "a client that is not attached changes nothing";
    EXPECT_EQ(env.LastLink()->Count(LinkOp::SetProtocolCount), counts);

    env.Disconnect(analog);
    status = StatusOf(device);
    EXPECT_EQ(status.bytes[1], 1);
    EXPECT_EQ(status.bytes[11], 0);
    env.Disconnect(can);
}

TEST(DeviceStatus, ReportsAreStoredByTheRulesAndStatusChangesReachClientsOutsideTheDeviceLock)
{
    DeviceTestEnv env;
    env.NextLink()->SetSupportResult(1);
    DeviceTestClient* can = env.Connect("CAN", RP1210_CAN, 2);
    DeviceTestClient* j1708 = env.Connect("J1708", RP1210_J1708, 2);
    ASSERT_NE(can, nullptr);
    ASSERT_NE(j1708, nullptr);
    CDevice* device = can->Device();
    auto link = env.LastLink();
    // The probes go in before any report is injected, so that every status callback checked at the
    // end of the test has been observed.
    can->ProbeDeviceLock(device);
    j1708->ProbeDeviceLock(device);
    ASSERT_EQ(StatusOf(device).bytes[0], 0x01) << "online once the link opened";

    // Offline: every state byte 0x11, every count byte 0x22 in the report.
    Bytes report(24);
    for (size_t i = 2; i < 22; i += 2) {
        report[i] = 0x11;
        report[i + 1] = 0x22;
    }
    report[0] = 0x00;
    link->Inject(StatusFrame(report));
    ASSERT_TRUE(can->WaitFor(ClientCall::HWStatusChange, 1, 5000));
    ASSERT_TRUE(j1708->WaitFor(ClientCall::HWStatusChange, 1, 5000));
    EXPECT_EQ(can->Calls(ClientCall::HWStatusChange)[0].status, 142);
    // Polled rather than read once: that the clients have been told does not prove that the error
    // is already stored.
    ASSERT_TRUE(WaitUntil([&] { return device->LastError() == 142; }, 5000));

    Rp1210SystemStatus status = StatusOf(device);
    // The report carried 0x00 here and the block held 0x01 before it. Bit 0x20 thus comes from the
    // device itself, and it stays set when the adapter is back online, giving 0x21 below.
    EXPECT_EQ(status.bytes[0], 0x20);
    // The report claimed 0x22 in each count byte from 3 to 21. Those are discarded, so clients see
    // 2 in total and 1 each for J1708 and CAN.
    EXPECT_EQ(status.bytes[1], 2) << "counts are the device's own";
    EXPECT_EQ(status.bytes[4], 0x11) << "J1708 state, always taken";
    EXPECT_EQ(status.bytes[5], 1);
    EXPECT_EQ(status.bytes[6], 0x11) << "CAN state: the device has a CAN client";
    EXPECT_EQ(status.bytes[7], 1);
    EXPECT_EQ(status.bytes[2], 0) << "J1939 state: no J1939 client";
    EXPECT_EQ(status.bytes[8], 0x11);
    EXPECT_EQ(status.bytes[10], 0x11);
    EXPECT_EQ(status.bytes[12], 0x11);
    // Reported as 0x11 like the others, but not stored with only a CAN and a J1708 client
    // attached.
    EXPECT_EQ(status.bytes[16], 0);
    EXPECT_EQ(status.bytes[22], 0);

    // Back online: told 0, filters restored once, waiters woken.
    report[0] = 0x01;
    link->Inject(StatusFrame(report));
    ASSERT_TRUE(can->WaitFor(ClientCall::HWStatusChange, 2, 5000));
    EXPECT_EQ(can->Calls(ClientCall::HWStatusChange)[1].status, 0);
    ASSERT_TRUE(can->WaitFor(ClientCall::RestoreDevFilters, 1, 5000));
    EXPECT_EQ(can->StatusChangeEvent().Wait(5000), 0);
    EXPECT_EQ(StatusOf(device).bytes[0], 0x21);

    // Online again: no change to tell, no second restore.
    link->Inject(StatusFrame(report));
    // This frame serves as a marker: it is injected after the repeated status, so once it reaches
    // the J1708 client the status has been handled, and the unchanged counts below can be checked
    // without a sleep.
    link->Inject(RxFrame(RP1210_J1708, {0x80, 0x01}));
    ASSERT_TRUE(j1708->WaitFor(ClientCall::PutMessage, 1, 5000));
    EXPECT_EQ(can->Count(ClientCall::HWStatusChange), 2u);
    EXPECT_EQ(can->Count(ClientCall::RestoreDevFilters), 1u);

    // Two status changes and one filter restore make at least three probed calls. Without this
    // check, zero calls under the lock could also mean that the probe never ran.
    EXPECT_GE(can->ProbedCalls(), 3);
    EXPECT_EQ(can->CallsUnderDeviceLock(), 0);
    EXPECT_EQ(j1708->CallsUnderDeviceLock(), 0);
    env.Disconnect(j1708);
    env.Disconnect(can);
}

TEST(DeviceStatus, ASilentAdapterIsReportedOnceAfterFiveChecks)
{
    DeviceTestEnv env;
    DeviceTestClient* client = env.Connect("J1708", RP1210_J1708, 2);
    ASSERT_NE(client, nullptr);
    CDevice* device = client->Device();
    // A received frame puts the liveness at its full value of 5, which gives the countdown below a
    // known start.
    env.LastLink()->Inject(RxFrame(RP1210_J1708, {0x80, 0x01}));
    ASSERT_TRUE(client->WaitFor(ClientCall::PutMessage, 1, 5000));
    ASSERT_EQ(device->Liveness(), 5);
    // Checks one at a time until three past the report: none is told before
    // the fifth check, the fifth tells 142, no later one tells again. The
    // receive thread checks too, about once a second; a check of the test
    // is judged only when no other check ran beside it (the liveness fell by
    // exactly one), so that the check that reached 0 was the test's own and
    // has returned.
    size_t checks = 0;
    while (device->Liveness() > -3 && checks < 100) {
        const int before = device->Liveness();
        device->CheckTimeouts();
        ++checks;
        const size_t told = client->Count(ClientCall::HWStatusChange);
        const int after = device->Liveness();
        if (after != before - 1) continue;
        // Worked through: a fall from 3 to 2 is check 3 and nobody has been told; 1 to 0 is check
        // 5 and the count becomes 1; -1 to -2 is check 7 and it is still 1.
        EXPECT_EQ(told, after <= 0 ? 1u : 0u) << "after check " << 5 - after;
    }
    // (EXPECT, not ASSERT: the client must be disconnected for the process
    // to end.)
    auto changes = client->Calls(ClientCall::HWStatusChange);
    EXPECT_EQ(changes.size(), 1u);
    if (!changes.empty()) {
        EXPECT_EQ(changes[0].status, 142);
    }
    // At least, not exactly: checks made by the receive thread reach the client's CheckTimer as
    // well.
    EXPECT_GE(client->Count(ClientCall::CheckTimer), checks);
    // Only the online bit is tested, since other bits of byte 0 may remain set while the adapter
    // is offline.
    EXPECT_EQ(StatusOf(device).bytes[0] & 0x01, 0);
    EXPECT_EQ(device->LastError(), 142);
    env.Disconnect(client);
}

TEST(DeviceStatus, BusLoadBlocksFollowTheCanChannel)
{
    DeviceTestEnv env;
    DeviceTestClient* client = env.Connect("J1708", RP1210_J1708, 2);
    ASSERT_NE(client, nullptr);
    CDevice* device = client->Device();
    EXPECT_EQ(device->ReadBusLoad(RP1210_J1939_CH4), device->ReadBusLoad(RP1210_CAN_CH4));
    // ReadBusLoad returns a pointer into the link's own array rather than a copy, so it must not
    // outlive the link. The index is the channel number less one, and J1939 and CAN on one channel
    // share a block.
    EXPECT_EQ(device->ReadBusLoad(RP1210_J1939), &device->Link()->m_BusLoad[0]);
    EXPECT_EQ(device->ReadBusLoad(RP1210_CAN_CH2), &device->Link()->m_BusLoad[1]);
    EXPECT_EQ(device->ReadBusLoad(RP1210_J1939_CH3), &device->Link()->m_BusLoad[2]);
    // A protocol without a block gives null, so callers have to check before reading.
    EXPECT_EQ(device->ReadBusLoad(RP1210_ISO15765), nullptr);
    env.Disconnect(client);
}

TEST(DeviceObd, OBDIIClientsOfTwoDevicesShareTheProcessEngineAndReleaseIt)
{
    DeviceTestEnv env;
    env.InstallObdEngine();
    // Written before the first connect. The differing DeviceParams go with numbers 2 and 3 being
    // separate devices here, whereas in the J1939 tests above the same two numbers meet on one
    // device.
    env.WriteInternalIni(
        "[VendorInformation]\nProtocols=1\n"
        "[ProtocolInformation1]\nProtocolString=OBDII\nDevices=2,3\n"
        "[DeviceInformation2]\nDeviceParams=BT1,abc\n"
        "[DeviceInformation3]\nDeviceParams=BT2,def\n");
    DeviceTestClient* first = env.Connect("OBDII", RP1210_OBDII, 2);
    DeviceTestClient* second = env.Connect("OBDII", RP1210_OBDII, 3);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(first->Device(), second->Device());
    ASSERT_EQ(env.ObdEngines().size(), 1u) << "the second connect finds the engine of the first";
    FakeObdEngine* engine = env.ObdEngines()[0];
    // One reference for each device, not for each lookup: GetOBDInstance is called next, and the
    // count still falls to exactly 1 after the first disconnect.
    EXPECT_EQ(engine->refs.load(), 2);
    EXPECT_EQ(GetOBDInstance(), engine);

    env.Disconnect(first);
    EXPECT_EQ(engine->refs.load(), 1);
    EXPECT_EQ(GetOBDInstance(), engine) << "still held through the second device";
    // The last device gives back the last reference, so engine is not dereferenced from here on;
    // only the process-wide lookup is checked.
    env.Disconnect(second);
    EXPECT_EQ(GetOBDInstance(), nullptr);
    EXPECT_EQ(DeviceCount(), 0);
}
