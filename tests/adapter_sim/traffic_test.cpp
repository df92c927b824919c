// The traffic generator: frames at a rate on up to four channels, on the bus
// or handed straight up (direct), reaching the driver without loss; the bus
// load they make; direct frames dropped and counted once the adapter's
// output queue is full.
#include <unistd.h>

#include "sim_fixture.h"

using namespace sim_test;
using velko_sim::TrafficConfig;

namespace {

class Traffic : public SimSession {};

// The parameter: direct traffic.
class TrafficPath : public SimSession, public ::testing::WithParamInterface<bool> {};

uint32_t Counter(const Bytes& m) {
    return uint32_t(m[15]) | uint32_t(m[16]) << 8 | uint32_t(m[17]) << 16 | uint32_t(m[18]) << 24;
}

}  // namespace

TEST_P(TrafficPath, FourChannelsAreHandedUpInOrderWithoutLoss) {
    const bool direct = GetParam();
    Open();
    const uint8_t conns[4] = {215, 218, 221, 158};
    const uint8_t aps[4] = {0xFF, 0xF5, 0xF2, 0xD0};
    for (int i = 0; i < 4; ++i) Activate(conns[i], aps[i]);
    for (int ch = 1; ch <= 4; ++ch) {
        TrafficConfig t;
        t.channel = ch;
        t.framesPerSecond = 2000;
        t.count = 300;
        t.id = 0x18FEF100u + static_cast<uint32_t>(ch);
        t.direct = direct;
        sim->AddTraffic(t);
    }
    std::map<uint8_t, uint32_t> next;  // adapter protocol -> next counter
    size_t frames = 0;
    const uint64_t end = NowMs() + 20000;
    while (frames < 1200 && NowMs() < end) {
        auto p = client.ReadPacket(5000);
        ASSERT_TRUE(p);
        const std::vector<Bytes> messages = SplitAdapterPacket(*p);
        EXPECT_LE(messages.size(), 20u);
        for (const Bytes& m : messages) {
            if (m[0] != 0x01) continue;
            ASSERT_EQ(m.size(), 23u);
            EXPECT_EQ(m.size(), 4u + (m[2] | (m[3] << 8)));
            const uint32_t counter = Counter(m);
            EXPECT_EQ(counter, next[m[1]]) << "adapter protocol " << int(m[1]);
            next[m[1]] = counter + 1;
            ++frames;
        }
    }
    EXPECT_EQ(frames, 1200u);
    for (uint8_t ap : aps) EXPECT_EQ(next[ap], 300u);
    // Direct frames never touch the bus.
    for (int ch = 1; ch <= 4; ++ch) EXPECT_EQ(sim->BusLog(ch).size(), direct ? 0u : 300u) << "channel " << ch;
    EXPECT_EQ(sim->DirectFramesDropped(), 0u);
}
INSTANTIATE_TEST_SUITE_P(OnTheBusAndDirect, TrafficPath, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "direct" : "bus"; });

TEST_F(Traffic, DirectFramesBeyondAFullOutputQueueAreDroppedAndCounted) {
    options.outputQueueLimit = 8;
    Open();
    Activate(215, 0xFF);
    // About 11 MB while the client reads nothing: the socket's buffers fill
    // (a few MB), then the adapter's 8 packets, then frames are dropped.
    constexpr uint64_t kFrames = 500000;
    TrafficConfig t;
    t.channel = 1;
    t.framesPerSecond = 4e6;
    t.count = kFrames;
    t.direct = true;
    const int id = sim->AddTraffic(t);
    const uint64_t end = NowMs() + 20000;
    while (sim->TrafficSent(id) < kFrames && NowMs() < end) usleep(10 * 1000);
    ASSERT_EQ(sim->TrafficSent(id), kFrames);
    const uint64_t dropped = sim->DirectFramesDropped();
    EXPECT_GT(dropped, 0u);
    // What arrives keeps its order; the counters skipped are the frames dropped.
    uint64_t received = 0, next = 0, skipped = 0;
    while (auto p = client.ReadPacket(1000)) {
        for (const Bytes& m : SplitAdapterPacket(*p)) {
            if (m[0] != 0x01) continue;
            const uint32_t counter = Counter(m);
            ASSERT_GE(counter, next);
            skipped += counter - next;
            next = counter + 1;
            ++received;
        }
    }
    EXPECT_EQ(received + dropped, kFrames);
    EXPECT_EQ(skipped + (kFrames - next), dropped);
}

TEST_F(Traffic, RateAndBusLoad) {
    Open();
    TrafficConfig t;
    t.channel = 1;
    t.framesPerSecond = 1000;
    const int id = sim->AddTraffic(t);
    usleep(1200 * 1000);
    const uint64_t sent = sim->TrafficSent(id);
    // About 1200 after 1.2 s; generous bounds for a loaded machine.
    EXPECT_GE(sent, 600u);
    EXPECT_LE(sent, 1500u);
    // 1000 frames of 131 bits a second on 250000 bit/s: about 52 %.
    const uint32_t load = sim->BusLoad(1);
    EXPECT_GT(load, 200u);
    EXPECT_LE(load, 1000u);
    EXPECT_EQ(sim->BusLoad(1, true), 0u);
    sim->StopTraffic(id);
    const uint64_t stopped = sim->TrafficSent(id);
    usleep(100 * 1000);
    EXPECT_EQ(sim->TrafficSent(id), stopped);
}
