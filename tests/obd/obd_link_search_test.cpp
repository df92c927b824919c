// The "OBDII" link search against the simulator's OBD ECUs: ISO 15765 with
// 11- and 29-bit identifiers, OBD and WWH-OBD, one and several ECUs, the
// J1850 and K-line links, a search that finds nothing and a second search.
#include <gtest/gtest.h>

#include "obd_session.h"

namespace {

using namespace velko_test;
using velko_sim::ObdEcuConfig;
using velko_sim::SerialLink;
using velko_sim::SerialObdEcuConfig;

class LinkSearch : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(s.api.started);
        client = s.Connect();
        ASSERT_GE(client, 0);
        ASSERT_LT(client, 128);
    }
    void TearDown() override
    {
        if (client >= 0 && client < 128) s.api.disconnect(client);
    }
    int AddEcu(bool extended, uint8_t indexOrAddress, std::map<uint8_t, Bytes> pids = {})
    {
        ObdEcuConfig c;
        c.extended = extended;
        c.index = indexOrAddress;
        c.address = indexOrAddress;
        c.pids = std::move(pids);
        return s.Sim().AddObdEcu(c);
    }
    bool SentRaw(const Bytes& command)
    {
        for (const Bytes& raw : s.RawCommands()) {
            if (raw == command) return true;
        }
        return false;
    }

    ObdSession s;
    short client = -1;
};

// The bitmap of PIDs 01 05 0C 0D 11 1C and the next group of the default ECU.
const Bytes kDefaultBitmap{0x88, 0x18, 0x80, 0x11};

TEST_F(LinkSearch, OneElevenBitEcuIsFoundInTheFirstStep)
{
    AddEcu(false, 0);
    auto reply = s.FindLink(client);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Bytes{1, 0, 5, 0x88, 0x18, 0x80, 0x11}));
    // Flow control for the ECU (answers on 7E8, requests on 7E0) and the
    // filter that passes only its answers.
    EXPECT_TRUE(SentRaw({0x22, 0x00, 0x00, 0x00, 0x00, 0x07, 0xE8, 0xFF, 0x00, 0x00, 0x07, 0xE0, 0xFF, 0x00, 0x00,
                         0xFF, 0xFF}));
    EXPECT_TRUE(SentRaw({0x09, 0x00, 0x00, 0x00, 0x00, 0x07, 0xFF, 0xFF, 0x00, 0x00, 0x07, 0xE8, 0xFF}));
    // Server query: one server, 0xE8.
    ASSERT_EQ(s.Command(client, 10, {1}), 0);
    auto servers = s.ReplyStarting(client, {10});
    ASSERT_TRUE(servers);
    EXPECT_EQ(*servers, (Bytes{10, 1, 0, 1, 0xE8}));
}

}  // namespace
