#include "api/static_objects.h"

#include "core/connections.h"
#include "api/rp1210_api.h"

namespace velko_rp1210 {

namespace {

// Destroyed in the reverse order of construction like every static object:
// built at the first connect, after all objects built at load, it is
// destroyed before all of them.
// It also makes the table's shutdown disconnect through the API core, so a
// client left at unload is disconnected as RP1210_ClientDisconnect does it.
struct ClientTableShutdown {
    ClientTableShutdown() { CConnections::SetDisconnectFunction(&RP1210_ClientDisconnect); }
    ~ClientTableShutdown() { RP1210_Shutdown(); }
};

}  // namespace

void ShutDownClientTableBeforeStaticObjects()
{
    static ClientTableShutdown shutdown;
    (void)shutdown;
}

}  // namespace velko_rp1210
