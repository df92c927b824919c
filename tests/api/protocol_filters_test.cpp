// The receive filters of each protocol: which messages a filter built from
// a command record passes, with the inclusive and the exclusive filter
// type, chains of filters, duplicates, and messages too short to test.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "api/protocol_filters.h"

namespace velko_rp1210 {
namespace {

using Bytes = std::vector<uint8_t>;

struct MatchCase {
    Bytes message;
    int inclusive;  // the result with filter type 0
};

TEST(ProtocolFilters, J1939ComparesTheFieldsItsFlagsName)
{
    // PGN FEEC on data page 0.
    C1939Filter pgn(Bytes{1, 0xEC, 0xFE, 0x00, 0, 0, 0}.data());
    const std::vector<MatchCase> cases = {
        {{0xEC, 0xFE, 0x00, 6, 0x00, 0xFF, 1}, 1},
        {{0xEC, 0xFE, 0x02, 6, 0x00, 0xFF}, 1},  // bit 0 of byte 2 only
        {{0xEC, 0xFE, 0x01, 6, 0x00, 0xFF}, 0},  // data page 1
        {{0xED, 0xFE, 0x00, 6, 0x00, 0xFF}, 0},
        {{0xEC, 0xFE, 0x00, 6, 0x00}, 0},        // too short
    };
    for (const MatchCase& c : cases) {
        const short n = static_cast<short>(c.message.size());
        EXPECT_EQ(pgn.FilterMsg(c.message.data(), n, 0), c.inclusive) << ::testing::PrintToString(c.message);
        EXPECT_EQ(pgn.FilterMsg(c.message.data(), n, 1), n < 6 ? 0 : 1 - c.inclusive);
    }
    // Priority (bits 0 to 2 of byte 3), source and destination.
    C1939Filter fields(Bytes{0x0E, 0, 0, 0, 3, 0x17, 0x25}.data());
    EXPECT_EQ(fields.FilterMsg(Bytes{1, 2, 0, 0xF3, 0x17, 0x25}.data(), 6, 0), 1);
    EXPECT_EQ(fields.FilterMsg(Bytes{1, 2, 0, 0x04, 0x17, 0x25}.data(), 6, 0), 0);
    EXPECT_EQ(fields.FilterMsg(Bytes{1, 2, 0, 0x03, 0x18, 0x25}.data(), 6, 0), 0);
    EXPECT_EQ(fields.FilterMsg(Bytes{1, 2, 0, 0x03, 0x17, 0x26}.data(), 6, 0), 0);
    // Records the command refuses.
    EXPECT_FALSE(C1939Filter::ValidRecord(Bytes{0, 0, 0, 0, 0, 0, 0}.data()));
    EXPECT_FALSE(C1939Filter::ValidRecord(Bytes{16, 0, 0, 0, 0, 0, 0}.data()));
    EXPECT_FALSE(C1939Filter::ValidRecord(Bytes{2, 0, 0, 0, 8, 0, 0}.data()));
    EXPECT_TRUE(C1939Filter::ValidRecord(Bytes{1, 0, 0, 0, 8, 0, 0}.data()));
    EXPECT_FALSE(C1939Filter::ValidRecord(Bytes{1, 0, 0, 2, 0, 0, 0}.data()));
}

TEST(ProtocolFilters, CanComparesTheIdentifierOfItsOwnType)
{
    // Extended identifier 18FEF100 under mask 1FFFFFFF; standard 7E8 under 7FF.
    CCanFilter extended(Bytes{1, 0x1F, 0xFF, 0xFF, 0xFF, 0x18, 0xFE, 0xF1, 0x00}.data());
    CCanFilter standard(Bytes{0, 0, 0, 0x07, 0xFF, 0, 0, 0x07, 0xE8}.data());
    struct Case {
        Bytes message;
        int extended;
        int standard;
    };
    const std::vector<Case> cases = {
        {{1, 0x18, 0xFE, 0xF1, 0x00, 9}, 1, 0},
        {{1, 0x18, 0xFE, 0xF1, 0x00}, 1, 0},
        {{1, 0x18, 0xFE, 0xF2, 0x00}, 0, 0},
        {{1, 0x00, 0x00, 0x07, 0xE8}, 0, 0},  // 29-bit form of 7E8: not a standard frame
        {{0, 0x07, 0xE8, 1}, 0, 1},
        {{0, 0x07, 0xE8}, 0, 1},
        {{0, 0x07, 0xE0}, 0, 0},
    };
    for (const Case& c : cases) {
        const short n = static_cast<short>(c.message.size());
        EXPECT_EQ(extended.FilterMsg(c.message.data(), n, 0), c.extended) << ::testing::PrintToString(c.message);
        EXPECT_EQ(extended.FilterMsg(c.message.data(), n, 1), 1 - c.extended);
        EXPECT_EQ(standard.FilterMsg(c.message.data(), n, 0), c.standard) << ::testing::PrintToString(c.message);
    }
    // Too short for its type, or of no type: dropped, also when exclusive.
    for (const Bytes& m : std::vector<Bytes>{{1, 0x18, 0xFE, 0xF1}, {0, 0x07}, {2, 0, 0, 0, 0}, {}}) {
        EXPECT_EQ(extended.FilterMsg(m.data(), static_cast<short>(m.size()), 1), 0) << ::testing::PrintToString(m);
    }
}

TEST(ProtocolFilters, AChainPassesWhatAnyOfItsFiltersMatchesAndFindsItsDuplicates)
{
    auto* chain = new CCanFilter(Bytes{0, 0, 0, 0x07, 0xFF, 0, 0, 0x07, 0xE8}.data());
    chain->Append(new CCanFilter(Bytes{0, 0, 0, 0x07, 0xFF, 0, 0, 0x07, 0xE9}.data()));
    EXPECT_EQ(chain->FilterMsg(Bytes{0, 0x07, 0xE9}.data(), 3, 0), 1);
    EXPECT_EQ(chain->FilterMsg(Bytes{0, 0x07, 0xEA}.data(), 3, 0), 0);
    // The header is kept masked: a record differing only under the mask is
    // the same filter.
    CCanFilter same(Bytes{0, 0, 0, 0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0xE9}.data());
    CCanFilter other(Bytes{0, 0, 0, 0x07, 0xFF, 0, 0, 0x07, 0xEA}.data());
    EXPECT_NE(chain->FilterLookup(&same), nullptr);
    EXPECT_EQ(chain->FilterLookup(&other), nullptr);
    C1939Filter j1939(Bytes{1, 0xE8, 0x07, 0, 0, 0, 0}.data());
    EXPECT_EQ(chain->FilterLookup(&j1939), nullptr);
    chain->Delete();
}

TEST(ProtocolFilters, J1708MergesItsMidsIntoOneTable)
{
    const uint8_t first[] = {128};
    const uint8_t second[] = {130};
    auto* table = new C1708Filter(first, 1);
    table->Append(new C1708Filter(second, 1));
    EXPECT_EQ(table->NextFilter(), nullptr);
    EXPECT_EQ(table->FilterMsg(Bytes{128, 1}.data(), 2, 0), 1);
    EXPECT_EQ(table->FilterMsg(Bytes{130}.data(), 1, 0), 1);
    EXPECT_EQ(table->FilterMsg(Bytes{129, 1}.data(), 2, 0), 0);
    EXPECT_EQ(table->FilterMsg(Bytes{129, 1}.data(), 2, 1), 1);
    EXPECT_EQ(table->FilterMsg(Bytes{}.data(), 0, 1), 0);
    // J1708 filters are never duplicates of one another.
    C1708Filter again(first, 1);
    EXPECT_EQ(table->FilterLookup(&again), nullptr);
    table->Delete();
}

TEST(ProtocolFilters, J1850ComparesMessageBytesFourToSix)
{
    C1850Filter filter(Bytes{0xFF, 0xF0, 0xFF, 0x68, 0x6A, 0xF1}.data());
    EXPECT_EQ(filter.FilterMsg(Bytes{0, 0, 0, 0, 0x68, 0x6B, 0xF1}.data(), 7, 0), 1);
    EXPECT_EQ(filter.FilterMsg(Bytes{0, 0, 0, 0, 0x68, 0x7A, 0xF1}.data(), 7, 0), 0);
    EXPECT_EQ(filter.FilterMsg(Bytes{0, 0, 0, 0, 0x68, 0x7A, 0xF1}.data(), 7, 1), 1);
    EXPECT_EQ(filter.FilterMsg(Bytes{0, 0, 0, 0, 0x68, 0x6A}.data(), 6, 1), 0);
}

// A record equal to a filter's once masked makes the same filter; one that
// differs in any compared field makes another.
TEST(ProtocolFilters, J1850AndIso15765FindTheirDuplicatesByEveryComparedField)
{
    struct Case {
        const char* name;
        Bytes record;
        bool duplicate;
    };
    C1850Filter j1850(Bytes{0xFF, 0xF0, 0xFF, 0x68, 0x6A, 0xF1}.data());
    const std::vector<Case> j1850Cases = {
        {"the same record", {0xFF, 0xF0, 0xFF, 0x68, 0x6A, 0xF1}, true},
        {"a header differing under the mask", {0xFF, 0xF0, 0xFF, 0x68, 0x6B, 0xF1}, true},
        {"another mask", {0xFF, 0xFF, 0xFF, 0x68, 0x6A, 0xF1}, false},
        {"another header", {0xFF, 0xF0, 0xFF, 0x68, 0x7A, 0xF1}, false},
    };
    for (const Case& c : j1850Cases) {
        C1850Filter candidate(c.record.data());
        EXPECT_EQ(j1850.FilterLookup(&candidate) != nullptr, c.duplicate) << c.name;
    }
    // Type, identifier mask, extended-address mask, identifier pattern,
    // extended-address pattern.
    C15765Filter iso(Bytes{1, 0xFF, 0xFF, 0xFF, 0xF0, 0xF0, 0, 0, 0x07, 0xE8, 0x33}.data());
    const std::vector<Case> isoCases = {
        {"the same record", {1, 0xFF, 0xFF, 0xFF, 0xF0, 0xF0, 0, 0, 0x07, 0xE8, 0x33}, true},
        {"patterns differing under their masks", {1, 0xFF, 0xFF, 0xFF, 0xF0, 0xF0, 0, 0, 0x07, 0xE9, 0x34}, true},
        {"another type", {3, 0xFF, 0xFF, 0xFF, 0xF0, 0xF0, 0, 0, 0x07, 0xE8, 0x33}, false},
        {"another identifier mask", {1, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0, 0, 0x07, 0xE8, 0x33}, false},
        {"another extended-address mask", {1, 0xFF, 0xFF, 0xFF, 0xF0, 0xFF, 0, 0, 0x07, 0xE8, 0x33}, false},
        {"another identifier pattern", {1, 0xFF, 0xFF, 0xFF, 0xF0, 0xF0, 0, 0, 0x07, 0xF8, 0x33}, false},
        {"another extended-address pattern", {1, 0xFF, 0xFF, 0xFF, 0xF0, 0xF0, 0, 0, 0x07, 0xE8, 0x43}, false},
    };
    for (const Case& c : isoCases) {
        C15765Filter candidate(c.record.data());
        EXPECT_EQ(iso.FilterLookup(&candidate) != nullptr, c.duplicate) << c.name;
    }
    EXPECT_EQ(iso.FilterLookup(&j1850), nullptr);
}

TEST(ProtocolFilters, Iso15765MatchesByMessageTypeWhateverTheFilterType)
{
    // Identifier 000007E8 under mask FFFFFFFF, extended address 0x33 under 0xFF.
    C15765Filter filter(Bytes{0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0x07, 0xE8, 0x33}.data());
    struct Case {
        Bytes message;  // indication, message type, identifier, extended address, ...
        int result;
    };
    const std::vector<Case> cases = {
        {{0, 0, 0x00, 0x00, 0x07, 0xE8, 0x00}, 1},   // type 0: identifier bytes 2 and 3 only
        {{0, 0, 0x12, 0x34, 0x07, 0xE8, 0x00}, 1},
        {{0, 1, 0x12, 0x34, 0x07, 0xE8, 0x00}, 0},   // type 1: all four identifier bytes
        {{0, 1, 0x00, 0x00, 0x07, 0xE8, 0x00}, 1},
        {{0, 2, 0x12, 0x34, 0x07, 0xE8, 0x33}, 1},   // type 2: the extended address too
        {{0, 2, 0x12, 0x34, 0x07, 0xE8, 0x34}, 0},
        {{0, 3, 0x00, 0x00, 0x07, 0xE8, 0x34}, 0},   // type 3: identifier and extended address
        {{0, 3, 0x00, 0x00, 0x07, 0xE8, 0x33}, 1},
        {{0, 5, 0x00, 0x00, 0x07, 0xE8, 0x33}, 0},   // no such type
        {{1, 9, 0x99, 0x99, 0x99, 0x99, 0x99}, 1},   // the adapter's indication
        {{1, 9, 0x99, 0x99, 0x99, 0x99}, 0},         // too short
    };
    for (const Case& c : cases) {
        const short n = static_cast<short>(c.message.size());
        EXPECT_EQ(filter.FilterMsg(c.message.data(), n, 0), c.result) << ::testing::PrintToString(c.message);
        EXPECT_EQ(filter.FilterMsg(c.message.data(), n, 1), c.result) << ::testing::PrintToString(c.message);
    }
    EXPECT_FALSE(C15765Filter::ValidRecord(Bytes{5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}.data()));
}

}  // namespace
}  // namespace velko_rp1210
