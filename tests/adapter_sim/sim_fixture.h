// A simulator on the test's own loopback address with a raw client that has
// already reset and identified it, as the driver does before anything else.
#pragma once

#include <gtest/gtest.h>

#include "adapter_sim.h"
#include "raw_client.h"
#include "support/loopback_address.h"

namespace sim_test {

class SimSession : public ::testing::Test {
protected:
    // Tests change the options before Open().
    velko_sim::AdapterSimOptions options = DefaultOptions();
    std::unique_ptr<velko_sim::AdapterSim> sim;
    RawClient client;

    static velko_sim::AdapterSimOptions DefaultOptions() {
        velko_sim::AdapterSimOptions o;
        o.address = velko_test::UniqueLoopbackAddress();
        o.heartbeatIntervalMs = 0;  // quiet unless a test wants them
        o.statusIntervalMs = 0;
        return o;
    }

    void Open() {
        sim = std::make_unique<velko_sim::AdapterSim>(options);
        ASSERT_TRUE(sim->Start());
        ASSERT_TRUE(client.Connect(options.address));
        ASSERT_TRUE(OpenSession(client));
    }

    // Activates a connection and checks the adapter's response.
    void Activate(uint8_t connId, uint8_t adapterProtocol) {
        ASSERT_TRUE(client.Send(ConnectPacket(connId)));
        auto m = client.ReadMessage([](const Bytes& b) { return b[0] == 0x02; }, 3000);
        ASSERT_TRUE(m);
        EXPECT_EQ(*m, (Bytes{0x02, 0x00, 0x04, 0x00, 0x02, adapterProtocol, connId, 0x00}));
    }

    // The next vehicle message (type 1) from the adapter.
    std::optional<Bytes> NextVehicleMessage(int timeoutMs = 3000) {
        return client.ReadMessage([](const Bytes& b) { return b[0] == 0x01; }, timeoutMs);
    }

    // Sends one vehicle message (type 1) as the driver does.
    void SendVehicle(uint8_t adapterProtocol, const Bytes& data) {
        ASSERT_TRUE(client.Send(DriverPacket({Msg(0x01, adapterProtocol, data)})));
    }
};

}  // namespace sim_test
