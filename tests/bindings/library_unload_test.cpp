// Unloading a family library (dlclose) as a host does: the client table shuts
// down first and disconnects every client left, stopping their devices and
// links, before the library's other static objects go; a library unloaded
// without a client can be loaded again.
//
// A few of the driver's locks are never freed by design (other static
// objects may use them while the library unloads), and a leak checker
// reports them as lost once the library is unmapped: this file's tests run
// with AddressSanitizer's leak check off (library_unload_test.props).
// The libraries are loaded from VELKO_TEST_LIBRARY_DIR.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "api_session.h"

namespace {

using namespace velko_test;

TEST(LibraryUnload, DisconnectsClientsLeftAndStopsTheirThreads)
{
    ApiSession session("pxdr32", {}, true);
    ASSERT_TRUE(session.started);
    int before = ThreadCount();
    ASSERT_EQ(session.Connect(), 0);
    ASSERT_EQ(session.Connect("CAN"), 1);
    EXPECT_GT(ThreadCount(), before);
    session.lib.reset();
    EXPECT_EQ(WaitForThreadCount(before, 2000), before);
}

TEST(LibraryUnload, UnloadsAndReloadsWithoutAClient)
{
    auto lib = std::make_unique<FamilyLibrary>("osrr32", true);
    uint32_t code = 0;
    EXPECT_EQ(lib->Get<IoctlFn>("RP1210_Ioctl")(0, 0x20006, nullptr, &code), 0);
    lib.reset();
    FamilyLibrary again("osrr32", true);
    EXPECT_EQ(again.Get<IoctlFn>("RP1210_Ioctl")(0, 0x20006, nullptr, &code), 0);
    EXPECT_EQ(code, 0x714Au);
}

}  // namespace
