// The receive filters of each protocol, built from the records of the
// filter commands. A filter passes a message when it or a filter after it
// in the chain matches; the result is then XORed with the client's filter
// type (ISO 15765 filters excepted). A message too short for its protocol's
// filter is dropped whatever the type.
#pragma once

#include <cstdint>
#include <cstring>

#include "api/receive_filter.h"

namespace velko_rp1210 {

// N message bytes a filter compares under a mask: the mask and the value it
// selects (a header or a pattern), kept ANDed with the mask.
template <int N>
struct MaskedBytes {
    uint8_t mask[N];
    uint8_t value[N];

    // From N mask bytes and N value bytes of a filter record.
    MaskedBytes(const unsigned char* maskBytes, const unsigned char* valueBytes)
    {
        for (int i = 0; i < N; ++i) {
            mask[i] = maskBytes[i];
            value[i] = static_cast<uint8_t>(valueBytes[i] & maskBytes[i]);
        }
    }
    // Whether count message bytes, ANDed with the mask from its byte first
    // on, equal the value there (by default all N bytes).
    bool Matches(const unsigned char* bytes, int first = 0, int count = N) const
    {
        for (int i = 0; i < count; ++i) {
            if ((bytes[i] & mask[first + i]) != value[first + i]) return false;
        }
        return true;
    }
    bool operator==(const MaskedBytes& other) const
    {
        return std::memcmp(mask, other.mask, N) == 0 && std::memcmp(value, other.value, N) == 0;
    }
};

// The filters whose answer is the match of their chain XORed with the
// client's filter type (all but ISO 15765's). A message shorter than the
// protocol's shortest (at least 1 byte) is dropped whatever the type.
class CTypedFilter : public CFilter {
public:
    int FilterMsg(const unsigned char* data, short length, int type) override;

protected:
    explicit CTypedFilter(short shortestMessage) : m_shortestMessage(shortestMessage) {}

private:
    const short m_shortestMessage;
};

// Flags (bit 0 PGN, bit 1 priority, bit 2 source, bit 3 destination), PGN
// (least significant byte first), priority, source, destination. Messages
// of fewer than 6 bytes are dropped.
class C1939Filter : public CTypedFilter {
public:
    static constexpr int kRecordSize = 7;
    // A record with flags 1 to 15, a priority below 8 when it is compared
    // and a data page of 0 or 1 when the PGN is compared.
    static bool ValidRecord(const unsigned char* record);
    explicit C1939Filter(const unsigned char* record);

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
class CCanFilter : public CTypedFilter {
public:
    static constexpr int kRecordSize = 9;
    static bool ValidRecord(const unsigned char*) { return true; }
    explicit CCanFilter(const unsigned char* record);
    // A message of type 0 needs its 2 identifier bytes, one of type 1 its 4;
    // one of any other type is dropped.
    int FilterMsg(const unsigned char* data, short length, int type) override;

protected:
    bool Matches(const unsigned char* data, short length) const override;
    bool Equals(const CFilter& other) const override;

private:
    uint8_t m_nType;
    MaskedBytes<4> m_Identifier;
};

// One table of the MIDs that pass. Appending a J1708 filter merges its MIDs
// into this table, so a client keeps a single J1708 filter. An empty
// message is dropped.
class C1708Filter : public CTypedFilter {
public:
    C1708Filter(const unsigned char* mids, int count);
    void Append(CFilter* next) override;

protected:
    bool Matches(const unsigned char* data, short length) const override;

private:
    uint8_t m_Mids[256];
};

// Mask and header of message bytes 4 to 6; the header is kept ANDed with
// the mask. Messages of fewer than 7 bytes are dropped.
class C1850Filter : public CTypedFilter {
public:
    static constexpr int kRecordSize = 6;
    static bool ValidRecord(const unsigned char*) { return true; }
    explicit C1850Filter(const unsigned char* record);

protected:
    bool Matches(const unsigned char* data, short length) const override;
    bool Equals(const CFilter& other) const override;

private:
    MaskedBytes<3> m_Header;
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
    MaskedBytes<4> m_Identifier;
    MaskedBytes<1> m_ExtAddress;
};

}  // namespace velko_rp1210
