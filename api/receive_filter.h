// CFilter: one receive filter of a client's filter chain. The receive queue
// owns the chain and asks its first filter whether a message passes; the
// filter walks the chain itself. The concrete filters (J1939, CAN, J1708,
// J1850, ISO 15765) are in protocol_filters.h.
#pragma once

#include "portability/dlist.h"

namespace velko_rp1210 {

class CFilter : public DListItem {
public:
    CFilter() : m_pNextFilter(nullptr) {}
    virtual ~CFilter() = default;

    CFilter(const CFilter&) = delete;
    CFilter& operator=(const CFilter&) = delete;

    // Links next after the last filter of the chain.
    virtual void Append(CFilter* next)
    {
        CFilter* last = this;
        while (last->m_pNextFilter != nullptr) last = last->m_pNextFilter;
        last->m_pNextFilter = next;
    }
    // Nonzero when the message (the protocol data after the timestamp,
    // `length` bytes) passes the chain from this filter on; `type` is the
    // client's filter type (0 inclusive, 1 exclusive).
    virtual int FilterMsg(const unsigned char* data, short length, int type) = 0;
    // The filter of the chain from this one on that equals candidate, or
    // null.
    virtual CFilter* FilterLookup(CFilter* candidate)
    {
        for (CFilter* filter = this; filter != nullptr; filter = filter->m_pNextFilter) {
            if (filter->Equals(*candidate)) return filter;
        }
        return nullptr;
    }

    // Deletes this filter and every filter after it in the chain.
    void Delete()
    {
        CFilter* filter = this;
        while (filter != nullptr) {
            CFilter* next = filter->m_pNextFilter;
            delete filter;
            filter = next;
        }
    }

    CFilter* NextFilter() const { return m_pNextFilter; }

protected:
    // Whether this one filter matches a message long enough for it.
    virtual bool Matches(const unsigned char* data, short length) const
    {
        (void)data;
        (void)length;
        return false;
    }
    // Whether this one filter equals other; the base rule: never.
    virtual bool Equals(const CFilter& other) const
    {
        (void)other;
        return false;
    }
    // Whether any filter of the chain from this one on matches.
    bool ChainMatches(const unsigned char* data, short length) const
    {
        for (const CFilter* filter = this; filter != nullptr; filter = filter->m_pNextFilter) {
            if (filter->Matches(data, length)) return true;
        }
        return false;
    }

    CFilter* m_pNextFilter;
};

}  // namespace velko_rp1210
