// The discovery ioctl from Java, in a Java VM of its own (java_vm.h): a
// maximum of entries far above what the output array holds lists only what
// fits, and the driver's change to its copy of the input does not reach the
// Java array. Listens on the family's UDP discovery port.
// The libraries are loaded from VELKO_TEST_LIBRARY_DIR.
#include <gtest/gtest.h>

#include <string>

#include "api_session.h"
#include "java_vm.h"

namespace {

using namespace velko_test;

TEST(JavaNativesDiscovery, ListsWhatTheOutputArrayHolds)
{
    SimulatedHost host(1);
    ASSERT_TRUE(host.started);
    ASSERT_TRUE(host.sim->StartAnnouncements("127.0.0.1", velko_sim::AdapterSim::DiscoveryPort(1), 100));
    const JavaRun run = RunJavaScenario("pxdr32", "discovery px2 1 '" + host.DataDir() + "'");
    EXPECT_EQ(run.status, 0) << run.Both();
    EXPECT_TRUE(run.OutHas("all checks passed")) << run.Both();
    EXPECT_FALSE(run.JniComplained()) << run.Both();
}

}  // namespace
