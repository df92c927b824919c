// Transmit ID pools: IDs in turn, wrapping, never one that is still taken.
#include <gtest/gtest.h>

#include "api/transmit_id_pool.h"

namespace velko_rp1210 {
namespace {

TEST(TransmitIdPool, HandsOutIdsInTurnAndWraps)
{
    CBit pool(126, 0xFF, 1);
    for (int id = 1; id <= 126; ++id) ASSERT_EQ(id, pool.GetSet());
    EXPECT_EQ(-1, pool.GetSet());
    pool.Set(40);
    pool.Set(7);
    // The search goes on from the cursor (after 126), wraps and finds 7 first.
    EXPECT_EQ(7, pool.GetSet());
    EXPECT_EQ(40, pool.GetSet());
    EXPECT_EQ(-1, pool.GetSet());
}

TEST(TransmitIdPool, FreedIdComesBackOnlyWhenTheSearchReachesIt)
{
    CBit pool(120, 0xFF, 128);
    EXPECT_EQ(128, pool.GetSet());
    EXPECT_EQ(129, pool.GetSet());
    pool.Set(128);
    EXPECT_EQ(130, pool.GetSet());
    for (int id = 131; id <= 247; ++id) ASSERT_EQ(id, pool.GetSet());
    EXPECT_EQ(128, pool.GetSet());
}

TEST(TransmitIdPool, IdsOutsideThePoolAreIgnored)
{
    CBit pool(3, 0xFF, 1);
    pool.Set(0);
    pool.Set(4);
    pool.Set(255);
    EXPECT_EQ(1, pool.GetSet());
    EXPECT_EQ(2, pool.GetSet());
    EXPECT_EQ(3, pool.GetSet());
    EXPECT_EQ(-1, pool.GetSet());
    CBit empty(3, 0x00, 1);
    EXPECT_EQ(-1, empty.GetSet());
}

}  // namespace
}  // namespace velko_rp1210
