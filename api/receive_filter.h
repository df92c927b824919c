// CFilter: one receive filter of a client's filter chain. The receive queue
// owns the chain and asks its first filter whether a message passes; the
// filter walks the chain itself. The concrete filters (J1939, CAN, J1708,
// J1850, ISO 15765) derive from it.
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
    // null; the base rule finds none.
    virtual CFilter* FilterLookup(CFilter* candidate)
    {
        (void)candidate;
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

protected:
    CFilter* m_pNextFilter;
};

}  // namespace velko_rp1210
