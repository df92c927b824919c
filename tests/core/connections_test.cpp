#include "core/connections.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/recording_client.h"

using namespace velko_rp1210;
using velko_test::ClientCall;
using velko_test::RecordingClient;

namespace {

// Every ID the table's shutdown asked to disconnect, in order.
std::mutex s_shutdownLock;
std::vector<short> s_shutdownIds;

short RecordDisconnect(short id)
{
    std::lock_guard<std::mutex> lock(s_shutdownLock);
    s_shutdownIds.push_back(id);
    return 129;
}

std::vector<short> ShutdownIds()
{
    std::lock_guard<std::mutex> lock(s_shutdownLock);
    return s_shutdownIds;
}

// A client listed in g_Connections; the test keeps the creator's reference.
RecordingClient* Listed()
{
    auto* client = new RecordingClient();
    const short id = client->Join();
    EXPECT_LT(id, 128);
    return client;
}

}  // namespace

TEST(ClientTable, TheLowestFreeOrReleasedSlotIsTaken)
{
    RecordingClient* a = Listed();
    RecordingClient* b = Listed();
    EXPECT_EQ(a->ClientId(), 0);
    EXPECT_EQ(b->ClientId(), 1);
    EXPECT_EQ(g_Connections.Count(), 2);

    // Removed while its object lives on: the slot is released, and a new
    // client takes it like a free one.
    EXPECT_EQ(g_Connections.RemoveClient(0), 0);
    EXPECT_EQ(g_Connections.Count(), 1);
    RecordingClient* c = Listed();
    EXPECT_EQ(c->ClientId(), 0);

    // The old client's end gives back slot 0, which the new client holds:
    // it stays listed.
    EXPECT_EQ(a->Release(), 0);
    EXPECT_EQ(RecordingClient::Destroyed(), 1);
    CClient* found = g_Connections.GetClient(0);
    EXPECT_EQ(found, c);
    found->Release();

    RecordingClient* d = Listed();
    EXPECT_EQ(d->ClientId(), 2);

    for (RecordingClient* client : {b, c, d}) {
        EXPECT_EQ(g_Connections.RemoveClient(client->ClientId()), 0);
        client->Release();
    }
    EXPECT_EQ(g_Connections.Count(), 0);
    EXPECT_EQ(RecordingClient::Destroyed(), 4);
}

TEST(ClientTable, ReferencesPairWithTheirReleases)
{
    RecordingClient* client = Listed();
    EXPECT_EQ(client->RefCount(), 2);  // the creator's and the table's

    CClient* found = g_Connections.GetClient(client->ClientId());
    ASSERT_EQ(found, client);
    EXPECT_EQ(client->RefCount(), 3);
    EXPECT_EQ(found->Release(), 2);

    // Removing drops the table's reference only; the creator's keeps it.
    EXPECT_EQ(g_Connections.RemoveClient(client->ClientId()), 0);
    EXPECT_EQ(client->RefCount(), 1);
    EXPECT_EQ(RecordingClient::Destroyed(), 0);
    EXPECT_EQ(g_Connections.GetClient(client->ClientId()), nullptr);
    EXPECT_EQ(g_Connections.RemoveClient(client->ClientId()), 129);
    EXPECT_EQ(client->Release(), 0);
    EXPECT_EQ(RecordingClient::Destroyed(), 1);
}

TEST(ClientTable, LookUpsOutsideTheTableOrOfAbsentClientsFindNothing)
{
    RecordingClient* client = Listed();
    for (short id : {128, 255, -1, 300, -32768, 32767}) {
        EXPECT_EQ(g_Connections.GetClient(id), nullptr) << id;
        EXPECT_EQ(g_Connections.RemoveClient(id), 129) << id;
        g_Connections.ReleaseClient(id);
    }
    // A free slot: 129, nothing changes.
    EXPECT_EQ(g_Connections.GetClient(5), nullptr);
    EXPECT_EQ(g_Connections.RemoveClient(5), 129);
    EXPECT_EQ(g_Connections.Count(), 1);
    EXPECT_EQ(client->RefCount(), 2);

    // A listed client whose destruction has begun (no signature) is not
    // handed out.
    client->ClearSignature();
    EXPECT_EQ(g_Connections.GetClient(0), nullptr);
    EXPECT_EQ(client->RefCount(), 2);
    // The test's own clean-up: the table's reference cannot be given back
    // through the table any more.
    client->Release();
    client->Release();
    EXPECT_EQ(RecordingClient::Destroyed(), 1);
    CConnections::SetDisconnectFunction(&RecordDisconnect);
}

TEST(ClientTable, FullOrClosedTableRefusesWith131)
{
    std::vector<RecordingClient*> clients;
    for (int i = 0; i < 128; ++i) {
        clients.push_back(Listed());
        EXPECT_EQ(clients.back()->ClientId(), i);
    }
    EXPECT_EQ(g_Connections.Count(), 128);
    RecordingClient extra;
    EXPECT_EQ(g_Connections.AddClient(&extra), 131);
    EXPECT_EQ(extra.RefCount(), 1);

    for (RecordingClient* client : clients) {
        client->Release();  // the table's reference is left
    }
    // Shutdown closes the table and disconnects every client through the
    // client itself; each unlists itself and goes.
    g_Connections.Shutdown();
    EXPECT_FALSE(g_Connections.IsOpen());
    EXPECT_EQ(g_Connections.Count(), 0);
    EXPECT_EQ(RecordingClient::Destroyed(), 128);
    EXPECT_EQ(g_Connections.AddClient(&extra), 131);
    EXPECT_EQ(g_Connections.GetClient(0), nullptr);
}

TEST(ClientTable, RemovingTheLastClientFreesEveryReleasedSlot)
{
    RecordingClient* a = Listed();
    RecordingClient* b = Listed();
    RecordingClient* c = Listed();
    // Slot 0 released while 1 and 2 are listed.
    EXPECT_EQ(g_Connections.RemoveClient(0), 0);
    CConnections::SetDisconnectFunction(&RecordDisconnect);
    EXPECT_EQ(g_Connections.RemoveClient(1), 0);
    EXPECT_EQ(g_Connections.RemoveClient(2), 0);
    EXPECT_EQ(g_Connections.Count(), 0);
    // Every slot is free again: the shutdown finds nothing to disconnect.
    g_Connections.Shutdown();
    EXPECT_TRUE(ShutdownIds().empty());
    for (RecordingClient* client : {a, b, c}) {
        client->Release();
    }
    EXPECT_EQ(RecordingClient::Destroyed(), 3);
}

TEST(ClientTable, ShutdownDisconnectsListedAndReleasedSlotsInIdOrder)
{
    CConnections::SetDisconnectFunction(&RecordDisconnect);
    RecordingClient* a = Listed();
    RecordingClient* b = Listed();
    RecordingClient* c = Listed();
    EXPECT_EQ(g_Connections.RemoveClient(1), 0);  // released, a and c listed

    g_Connections.Shutdown();
    EXPECT_EQ(ShutdownIds(), (std::vector<short>{0, 1, 2}));
    EXPECT_FALSE(g_Connections.IsOpen());

    // The recording hook disconnected nobody: clean up by hand.
    EXPECT_EQ(g_Connections.RemoveClient(0), 0);
    EXPECT_EQ(g_Connections.RemoveClient(2), 0);
    for (RecordingClient* client : {a, b, c}) {
        client->Release();
    }
    EXPECT_EQ(RecordingClient::Destroyed(), 3);
}

TEST(ClientTable, ShutdownWaitsForEveryOtherHolderBeforeTheLastRelease)
{
    RecordingClient* client = Listed();
    client->Release();  // the table's reference is left
    CClient* held = g_Connections.GetClient(0);
    ASSERT_NE(held, nullptr);

    std::atomic<bool> released{false};
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        released = true;
        held->Release();
    });
    g_Connections.Shutdown();
    EXPECT_TRUE(released.load());
    EXPECT_EQ(RecordingClient::Destroyed(), 1);
    holder.join();
}

TEST(ClientTable, ATableDestroyedDisconnectsItsClients)
{
    {
        CConnections table;
        for (int i = 0; i < 3; ++i) {
            auto* client = new RecordingClient(&table);
            EXPECT_EQ(client->Join(), i);
            client->Release();
        }
        EXPECT_EQ(table.Count(), 3);
    }
    EXPECT_EQ(RecordingClient::Destroyed(), 3);
}

TEST(ClientTable, ALookedUpClientIsNeverFreedUnderItsHolder)
{
    RecordingClient* client = Listed();
    const short id = client->ClientId();
    std::atomic<bool> stop{false};
    std::atomic<int> found{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                CClient* c = g_Connections.GetClient(id);
                if (c != nullptr) {
                    c->Notify(1, 0);  // touches the object while referenced
                    c->Release();
                    found.fetch_add(1);
                }
            }
        });
    }
    while (found.load() < 200) {
        std::this_thread::yield();
    }
    // Two removals race: one wins, the other finds nothing.
    std::atomic<int> wins{0};
    std::thread r1([&] { wins += g_Connections.RemoveClient(id) == 0 ? 1 : 0; });
    std::thread r2([&] { wins += g_Connections.RemoveClient(id) == 0 ? 1 : 0; });
    r1.join();
    r2.join();
    EXPECT_EQ(wins.load(), 1);
    client->Release();
    stop = true;
    for (std::thread& t : readers) {
        t.join();
    }
    EXPECT_EQ(RecordingClient::Destroyed(), 1);
    EXPECT_EQ(g_Connections.Count(), 0);
}
