/*
 * Checks an intrusive doubly linked list through nodes that live on each test's stack. Two walkers
 * copy the node values into vectors, one from each end, so a link broken in a single direction
 * shows up as a wrong sequence. The tests compare those sequences, the item count and the returned
 * pointers after inserts and removals.
 */
#include "portability/dlist.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Node : DListItem {
    explicit Node(int v) : value(v) {}
    int value;
};

std::vector<int> Forward(const DList& list)
{
    std::vector<int> out;
    // Null is both the start and the end mark: Next(nullptr) gives the first item, Next of the
    // last gives null.
    for (DListItem* it = list.Next(nullptr); it != nullptr; it = list.Next(it)) {
        out.push_back(static_cast<Node*>(it)->value);
    }
    return out;
}

std::vector<int> Backward(const DList& list)
{
    std::vector<int> out;
    for (DListItem* it = list.Prev(nullptr); it != nullptr; it = list.Prev(it)) {
        out.push_back(static_cast<Node*>(it)->value);
    }
    return out;
}

TEST(DList, EmptyListHasNoItems)
{
    DList list;
    EXPECT_EQ(list.m_count, 0);
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.Next(nullptr), nullptr);
    EXPECT_EQ(list.Prev(nullptr), nullptr);
    // Null asks for the first item; with none there, the count must stay 0.
    EXPECT_EQ(list.Remove(nullptr), nullptr);
    EXPECT_EQ(list.m_count, 0);
}

TEST(DList, InsertAndAddTailKeepOrderBothWays)
{
    DList list;
    Node a(1), b(2), c(3), d(4);
    list.AddTail(&b);          // 2
    list.Insert(&a, nullptr);  // 1 2
    list.AddTail(&d);          // 1 2 4
    list.Insert(&c, &b);       // 1 2 3 4
    EXPECT_EQ(list.m_count, 4);
    EXPECT_EQ(Forward(list), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(Backward(list), (std::vector<int>{4, 3, 2, 1}));
    EXPECT_EQ(list.Next(nullptr), &a);
    EXPECT_EQ(list.Next(&d), nullptr);
    EXPECT_EQ(list.Prev(&a), nullptr);
}

TEST(DList, RemoveNullTakesTheFirstAndRemoveUnlinksAnyItem)
{
    DList list;
    Node a(1), b(2), c(3);
    list.AddTail(&a);
    list.AddTail(&b);
    list.AddTail(&c);
    EXPECT_EQ(list.Remove(nullptr), &a);
    EXPECT_EQ(list.m_count, 2);
    EXPECT_EQ(Forward(list), (std::vector<int>{2, 3}));
    EXPECT_EQ(list.Remove(&c), &c);
    EXPECT_EQ(Forward(list), (std::vector<int>{2}));
    // Removing the tail must also move the backward start to b.
    EXPECT_EQ(Backward(list), (std::vector<int>{2}));
    EXPECT_EQ(list.Remove(&b), &b);
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.Next(nullptr), nullptr);
    // The list is usable again after it was emptied.
    list.AddTail(&c);
    EXPECT_EQ(Forward(list), (std::vector<int>{3}));
    list.Remove(nullptr);
}

} // namespace
