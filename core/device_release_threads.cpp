#include "core/device_release_threads.h"

#include <pthread.h>

#include <atomic>
#include <list>
#include <new>
#include <vector>

#include "core/device.h"
#include "portability/dcritical_section.h"
#include "portability/dmonitor.h"

namespace velko_rp1210 {

namespace {

struct Helper {
    CDevice* device;
    pthread_t thread;
    std::atomic<bool> finished{false};
};

class ReleaseHelpers {
public:
    void Start(CDevice* device)
    {
        JoinFinished();
        DMonitor hold(m_lock);
        if (!s_refused.load(std::memory_order_acquire)) {
            m_helpers.emplace_back();
            Helper& helper = m_helpers.back();
            helper.device = device;
            if (pthread_create(&helper.thread, nullptr, &Run, &helper) == 0) {
                return;
            }
            m_helpers.pop_back();
        }
        m_kept.push_back(device);
    }

    void Collect()
    {
        for (;;) {
            std::list<Helper> helpers;
            std::vector<CDevice*> kept;
            {
                DMonitor hold(m_lock);
                helpers.splice(helpers.end(), m_helpers);
                kept.swap(m_kept);
            }
            if (helpers.empty() && kept.empty()) return;
            for (Helper& helper : helpers) pthread_join(helper.thread, nullptr);
            for (CDevice* device : kept) device->ReleaseDevice();
        }
    }

    static std::atomic<bool> s_refused;

private:
    static void* Run(void* argument)
    {
        Helper* helper = static_cast<Helper*>(argument);
        helper->device->ReleaseDevice();
        helper->finished.store(true, std::memory_order_release);
        return nullptr;
    }

    void JoinFinished()
    {
        std::list<Helper> done;
        {
            DMonitor hold(m_lock);
            for (auto it = m_helpers.begin(); it != m_helpers.end();) {
                auto next = std::next(it);
                if (it->finished.load(std::memory_order_acquire)) done.splice(done.end(), m_helpers, it);
                it = next;
            }
        }
        for (Helper& helper : done) pthread_join(helper.thread, nullptr);
    }

    DCriticalSection m_lock;
    // Guarded by m_lock. A helper's entry stays in place (list nodes do not
    // move in memory) until its thread is joined.
    std::list<Helper> m_helpers;
    std::vector<CDevice*> m_kept;
};

std::atomic<bool> ReleaseHelpers::s_refused{false};

// Never destroyed: the client table's shutdown collects through it while
// the static objects are being destroyed, in whatever order. It lives in
// static storage rather than on the heap, so a library that is loaded and
// unloaded leaves no allocation behind.
ReleaseHelpers& Helpers()
{
    alignas(ReleaseHelpers) static unsigned char storage[sizeof(ReleaseHelpers)];
    static ReleaseHelpers* const helpers = new (storage) ReleaseHelpers;
    return *helpers;
}

}  // namespace

void ReleaseDeviceElsewhere(CDevice* device)
{
    if (device != nullptr) Helpers().Start(device);
}

void CollectDeviceReleases() { Helpers().Collect(); }

void SetDeviceReleaseThreadsRefused(bool refused) { ReleaseHelpers::s_refused.store(refused); }

}  // namespace velko_rp1210
