// DMonitor: a scoped hold of a DCriticalSection. Constructing it enters the
// section, destroying it leaves it. A null section is accepted and ignored.
#pragma once

#include "portability/dcritical_section.h"

class DMonitor {
public:
    explicit DMonitor(DCriticalSection* section) : m_section(section)
    {
        if (m_section != nullptr) {
            m_section->Enter();
        }
    }
    explicit DMonitor(DCriticalSection& section) : DMonitor(&section) {}
    ~DMonitor()
    {
        if (m_section != nullptr) {
            m_section->Leave();
        }
    }

    DMonitor(const DMonitor&) = delete;
    DMonitor& operator=(const DMonitor&) = delete;

private:
    DCriticalSection* m_section;
};
