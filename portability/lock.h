// velko_rp1210::CLock: the lock base class of the driver's shared objects
// (device, client, client table, blocking list, client receive queue, queue
// and engine threads). One recursive section per object.
#pragma once

#include "portability/dcritical_section.h"

namespace velko_rp1210 {

class CLock {
public:
    CLock() = default;
    virtual ~CLock() = default;

    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;

    void Lock() { m_section.Enter(); }
    void Unlock() { m_section.Leave(); }

    // The section itself, for a DMonitor over this object.
    DCriticalSection* Section() { return &m_section; }

protected:
    DCriticalSection m_section;
};

}  // namespace velko_rp1210
