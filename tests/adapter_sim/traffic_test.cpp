// The traffic generator: frames at a rate on up to four channels, handed up
// to the driver without loss, and the bus load they make.
#include "sim_fixture.h"

using namespace sim_test;
using velko_sim::TrafficConfig;

namespace {

class Traffic : public SimSession {};

}  // namespace

TEST_F(Traffic, FourChannelsAreHandedUpInOrderWithoutLoss) {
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
        sim->AddTraffic(t);
    }
    std::map<uint8_t, uint32_t> next;  // adapter protocol -> next counter
    size_t frames = 0;
    const uint64_t end = NowMs() + 20000;
    while (frames < 1200 && NowMs() < end) {
        auto p = client.ReadPacket(5000);
        ASSERT_TRUE(p);
        for (const Bytes& m : SplitAdapterPacket(*p)) {
            if (m[0] != 0x01) continue;
            ASSERT_EQ(m.size(), 23u);
            const uint32_t counter = uint32_t(m[15]) | uint32_t(m[16]) << 8 | uint32_t(m[17]) << 16 | uint32_t(m[18]) << 24;
            EXPECT_EQ(counter, next[m[1]]) << "adapter protocol " << int(m[1]);
            next[m[1]] = counter + 1;
            ++frames;
        }
    }
    EXPECT_EQ(frames, 1200u);
    for (uint8_t ap : aps) EXPECT_EQ(next[ap], 300u);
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
