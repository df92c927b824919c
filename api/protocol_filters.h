// The receive filters of each protocol, built from the records of the
// filter commands. A filter passes a message when it or a filter after it
// in the chain matches; the result is then XORed with the client's filter
// type (ISO 15765 filters excepted). A message too short for its protocol's
// filter is dropped whatever the type.
#pragma once

#include <cstdint>

#include "api/receive_filter.h"

namespace velko_rp1210 {

// Flags (bit 0 PGN, bit 1 priority, bit 2 source, bit 3 destination), PGN
// (least significant byte first), priority, source, destination.
class C1939Filter : public CFilter {
public:
    static constexpr int kRecordSize = 7;
    // A record with flags 1 to 15, a priority below 8 when it is compared
    // and a data page of 0 or 1 when the PGN is compared.
    static bool ValidRecord(const unsigned char* record);
    explicit C1939Filter(const unsigned char* record);
    int FilterMsg(const unsigned char* data, short length, int type) override;

protected:
    bool Matches(const unsigned char* data, short length) const override;
    bool Equals(const CFilter& other) const override;

private:
    uint8_t m_nFlags;
    uint8_t m_Pgn[3];
    uint8_t m_nPriority;
    uint8_t m_nSource;
    uint8_t m_nDestination;
};

// Type (0 11-bit, 1 29-bit), mask and header, most significant byte first;
// the header is kept ANDed with the mask.
class CCanFilter : public CFilter {
public:
    static constexpr int kRecordSize = 9;
    static bool ValidRecord(const unsigned char*) { return true; }
    explicit CCanFilter(const unsigned char* record);
    int FilterMsg(const unsigned char* data, short length, int type) override;

protected:
    bool Matches(const unsigned char* data, short length) const override;
    bool Equals(const CFilter& other) const override;

private:
    uint8_t m_nType;
    uint8_t m_Mask[4];
    uint8_t m_Header[4];
};

// One table of the MIDs that pass. Appending a J1708 filter merges its MIDs
// into this table, so a client keeps a single J1708 filter.
class C1708Filter : public CFilter {
public:
    C1708Filter(const unsigned char* mids, int count);
    void Append(CFilter* next) override;
    int FilterMsg(const unsigned char* data, short length, int type) override;

protected:
    bool Matches(const unsigned char* data, short length) const override;

private:
    uint8_t m_Mids[256];
};

// Mask and header of message bytes 4 to 6; the header is kept ANDed with
// the mask.
class C1850Filter : public CFilter {
public:
    static constexpr int kRecordSize = 6;
    static bool ValidRecord(const unsigned char*) { return true; }
    explicit C1850Filter(const unsigned char* record);
    int FilterMsg(const unsigned char* data, short length, int type) override;

protected:
    bool Matches(const unsigned char* data, short length) const override;
    bool Equals(const CFilter& other) const override;

private:
    uint8_t m_Mask[3];
    uint8_t m_Header[3];
};

// Message type (0 to 4), identifier mask, extended-address mask, identifier
// pattern and extended-address pattern (patterns kept ANDed with their
// masks). The adapter's indications pass every filter; the client's filter
// type does not change the result.
class C15765Filter : public CFilter {
public:
    static constexpr int kRecordSize = 11;
    static bool ValidRecord(const unsigned char* record) { return record[0] <= 4; }
    explicit C15765Filter(const unsigned char* record);
    int FilterMsg(const unsigned char* data, short length, int type) override;

protected:
    bool Matches(const unsigned char* data, short length) const override;
    bool Equals(const CFilter& other) const override;

private:
    uint8_t m_nType;
    uint8_t m_Mask[4];
    uint8_t m_nExtMask;
    uint8_t m_Pattern[4];
    uint8_t m_nExtPattern;
};

}  // namespace velko_rp1210
