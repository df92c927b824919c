#include "bindings/family_exports.h"

#include <cstdio>
#include <mutex>

#include "rp1210/result_codes.h"
#include "api/rp1210_api.h"
#include "bindings/path_setup.h"
#include "rp1210/vci_type.h"
#include "portability/platform_log.h"

namespace {

using ConnectFn = short (*)(void*, short, char*, long, long, short);
using IoctlFn = short (*)(short, unsigned long, void*, void*);
using PathFn = void (*)(const char*);

// How a family's connect wrapper does its once-per-process set-up.
enum class ConnectSetUp {
    // The INI directory under g_velko_ini_path_set, then the data directory
    // under g_velko_data_path_set (families 2, 4, 5, 6).
    kTwoSteps,
    // Both directories in one step under g_velko_ini_path_set only; the
    // data flag is left for the first ioctl (family 3).
    kOneStep,
    // As kOneStep, with the family 1 trace lines.
    kOneStepTraced,
};

// One family's entry points as the two shared wrappers need them. The export macro fills one
// constant record per family, with that family's own functions, so whatever a wrapper calls
// through it acts for the right family.
struct FamilyWrappers {
    // Used in the trace lines only; the macro makes it from the driver name token, so it matches
    // the prefix of the exports.
    const char* driverName;
    ConnectSetUp setUp;
    PathFn setIniPath;
    // Unlike setIniPath, this also stores the family number before it passes the directory on, so
    // running the set-up already selects the family.
    PathFn setDataPath;
    // Stores the family number and enters the core without any directory set-up or device check;
    // both are done by ConnectWrapper beforehand.
    ConnectFn connectProxy;
    IoctlFn ioctlProxy;
};

// The Bluetooth address setter and the Java natives log under the same tag, so one logcat filter
// shows them together.
constexpr const char* kTraceTag = "RP1210_TEST";
using velko_rp1210::kErrInvalidDevice;

// Works in three steps: directory set-up under the lock, the device check, then the proxy. Which
// flags the set-up tests and sets depends on family.setUp, but the flags themselves belong to the
// process. If family 2 connects first, both flags become 1 and a later connect of family 3 sets up
// nothing. If family 3 connects first, only the INI flag becomes 1, and a later connect of family
// 2 skips the INI step but still does the data step.
short ConnectWrapper(const FamilyWrappers& family, void* hwnd, short device, char* protocol, long txSize,
                     long rxSize, short packetize)
{
    // Written on each connect of a traced family, before the lock is taken and before the device
    // is checked, so refused connects show up in the log too.
    if (family.setUp == ConnectSetUp::kOneStepTraced) {
        __android_log_print(ANDROID_LOG_ERROR, kTraceTag, "%s_RP1210_ClientConnect 1", family.driverName);
    }
    {
        // Testing a flag, calling the setter and setting the flag must happen under one hold of
        // the lock. Otherwise two threads connecting at once could both find 0 and both run the
        // setters. IoctlWrapper takes the same lock for the same reason.
        std::lock_guard<std::mutex> hold(g_velko_path_setup_lock);
        char dir[kVelkoDirectoryTextSize];
        if (family.setUp == ConnectSetUp::kTwoSteps) {
            // The two steps are tested separately because an earlier ioctl may have done the data
            // step alone; then only the INI step is left to do here.
            if (g_velko_ini_path_set == 0) {
                velko_rp1210::BuildDirectoryText(dir);
                family.setIniPath(dir);
                // Set after the setter has returned, so a thread that later takes the lock and
                // reads 1 knows the directory has already been handed over.
                g_velko_ini_path_set = 1;
            }
            if (g_velko_data_path_set == 0) {
                velko_rp1210::BuildDirectoryText(dir);
                family.setDataPath(dir);
                g_velko_data_path_set = 1;
            }
        } else if (g_velko_ini_path_set == 0) {
            // The INI flag alone decides here. After an ioctl that came before any connect, the
            // data flag is 1 but this one is still 0, so the data directory is handed over a
            // second time along with the INI directory.
            velko_rp1210::BuildDirectoryText(dir);
            if (family.setUp == ConnectSetUp::kOneStepTraced) {
                __android_log_print(ANDROID_LOG_ERROR, kTraceTag, "%s_RP1210_ClientConnect path = %s",
                                    family.driverName, dir);
            }
            family.setIniPath(dir);
            family.setDataPath(dir);
            // With the data flag still 0, the next ioctl of any family, or the next connect of a
            // two-step family, calls its own setDataPath once more.
            g_velko_ini_path_set = 1;
            if (family.setUp == ConnectSetUp::kOneStepTraced) {
                // Prints the flag's name, not its value, to standard output; the flush pushes the
                // line out at once even when the stream is buffered.
                puts("g_velko_ini_path_set");
                fflush(stdout);
            }
        }
    }
    // The check comes after the set-up, so a refused connect can still have done it. A first
    // connect with device 1 hands over the directories, sets the flags and then returns 134; a
    // second one finds the set-up done and only returns 134. The proxy is not reached in either
    // case.
    if (device != 2 && device != 3) {
        return kErrInvalidDevice;
    }
    // The lock was released at the end of the block above, so a slow connect does not hold up the
    // path set-up of other threads.
    return family.connectProxy(hwnd, device, protocol, txSize, rxSize, packetize);
}

// The same for all families, whatever their setUp value: it looks at the data flag only and leaves
// the INI directory and its flag to the connect wrapper. The client and the ioctl ID are passed on
// unchecked, and the result is the proxy's own. As an example, when the first call in the process
// is an ioctl of family 4, the data directory is set and the data flag becomes 1; a following
// connect of family 4 then sets only the INI directory.
short IoctlWrapper(const FamilyWrappers& family, short client, unsigned long id, void* input, void* output)
{
    {
        std::lock_guard<std::mutex> hold(g_velko_path_setup_lock);
        if (g_velko_data_path_set == 0) {
            char dir[kVelkoDirectoryTextSize];
            velko_rp1210::BuildDirectoryText(dir);
            family.setDataPath(dir);
            g_velko_data_path_set = 1;
        }
    }
    // Called outside the lock, so an ioctl that takes long does not block connects or other ioctls
    // at their flag test.
    return family.ioctlProxy(client, id, input, output);
}

}  // namespace

// The exports every family has. N is the family number, D the driver name,
// PROXY the name of the connect proxy, SETUP how the connect wrapper sets up.
#define VELKO_DEFINE_FAMILY_EXPORTS(N, D, PROXY, SETUP)                                                      \
    void D##_SetIniPath(const char* dir) { Velko_SetIniPath(dir); }                                          \
    void D##_SetDataPath(const char* dir)                                                                    \
    {                                                                                                        \
        velko_rp1210::StoreVciType(N);                                                                       \
        Velko_SetDataPath(dir);                                                                              \
    }                                                                                                        \
    short PROXY(void* hwnd, short device, char* protocol, long txSize, long rxSize, short packetize)        \
    {                                                                                                        \
        velko_rp1210::StoreVciType(N);                                                                       \
        return velko_rp1210::RP1210_ClientConnect(hwnd, device, protocol, txSize, rxSize, packetize);        \
    }                                                                                                        \
    short D##_RP1210_Ioctl_Proxy(short client, unsigned long id, void* input, void* output)                  \
    {                                                                                                        \
        velko_rp1210::StoreVciType(N);                                                                       \
        return velko_rp1210::RP1210_Ioctl(client, id, input, output);                                        \
    }                                                                                                        \
    static const FamilyWrappers k_##D##_wrappers = {#D, SETUP, D##_SetIniPath, D##_SetDataPath, PROXY,       \
                                                    D##_RP1210_Ioctl_Proxy};                                 \
    short D##_RP1210_ClientConnect(void* hwnd, short device, char* protocol, long txSize, long rxSize,       \
                                   short packetize)                                                          \
    {                                                                                                        \
        return ConnectWrapper(k_##D##_wrappers, hwnd, device, protocol, txSize, rxSize, packetize);          \
    }                                                                                                        \
    short D##_RP1210_Ioctl(short client, unsigned long id, void* input, void* output)                        \
    {                                                                                                        \
        return IoctlWrapper(k_##D##_wrappers, client, id, input, output);                                    \
    }                                                                                                        \
    short D##_RP1210_ClientDisconnect(short client)                                                          \
    {                                                                                                        \
        velko_rp1210::StoreVciType(N);                                                                       \
        return velko_rp1210::RP1210_ClientDisconnect(client);                                                \
    }                                                                                                        \
    short D##_RP1210_ReadMessage(short client, char* buffer, short size, short block)                        \
    {                                                                                                        \
        velko_rp1210::StoreVciType(N);                                                                       \
        return velko_rp1210::RP1210_ReadMessage(client, buffer, size, block);                                \
    }                                                                                                        \
    short D##_RP1210_SendMessage(short client, char* message, short size, short notify, short block)         \
    {                                                                                                        \
        velko_rp1210::StoreVciType(N);                                                                       \
        return velko_rp1210::RP1210_SendMessage(client, message, size, notify, block);                       \
    }                                                                                                        \
    short D##_RP1210_SendCommand(short command, short client, char* data, short size)                        \
    {                                                                                                        \
        velko_rp1210::StoreVciType(N);                                                                       \
        return velko_rp1210::RP1210_SendCommand(command, client, data, size);                                \
    }                                                                                                        \
    short D##_RP1210_ReadDetailedVersion(short client, char* apiVersion, char* libraryVersion,               \
                                         char* firmwareVersion)                                              \
    {                                                                                                        \
        velko_rp1210::StoreVciType(N);                                                                       \
        return velko_rp1210::RP1210_ReadDetailedVersion(client, apiVersion, libraryVersion, firmwareVersion); \
    }                                                                                                        \
    short D##_RP1210_ReadSerialNumber(short client, char* serial)                                            \
    {                                                                                                        \
        velko_rp1210::StoreVciType(N);                                                                       \
        return velko_rp1210::RP1210_ReadSerialNumber(client, serial);                                        \
    }                                                                                                        \
    short D##_RP1210_GetErrorMsg(short code, char* text)                                                     \
    {                                                                                                        \
        velko_rp1210::StoreVciType(N);                                                                       \
        return velko_rp1210::RP1210_GetErrorMsg(code, text);                                                 \
    }                                                                                                        \
    short D##_RP1210_GetLastErrorMsg(short code, int* subError, char* text, short client)                    \
    {                                                                                                        \
        velko_rp1210::StoreVciType(N);                                                                       \
        return velko_rp1210::RP1210_GetLastErrorMsg(code, subError, text, client);                           \
    }                                                                                                        \
    short D##_RP1210_GetHardwareStatus(short client, char* buffer, short size, short block)                  \
    {                                                                                                        \
        velko_rp1210::StoreVciType(N);                                                                       \
        return velko_rp1210::RP1210_GetHardwareStatus(client, buffer, size, block);                          \
    }                                                                                                        \
    void D##_RP1210_ReadVersion(char* libraryMajor, char* libraryMinor, char* apiMajor, char* apiMinor)      \
    {                                                                                                        \
        velko_rp1210::RP1210_ReadVersion(libraryMajor, libraryMinor, apiMajor, apiMinor);                    \
    }

// The IP-address setter of the families 2, 4, 5 and 6: it stores the family
// number and does nothing else.
#define VELKO_DEFINE_SET_IP_ADDRESS(N, D) \
    void D##_RP1210_SetIPAddress(short, const char*) { velko_rp1210::StoreVciType(N); }

extern "C" {

// Each line generates one family's full set of exports and its wrapper record. The number is what
// the exports store before they enter the core, whose calls take no family argument, so it must
// belong to the driver name beside it. For family 1, pxdr32_RP1210_ClientConnect with device 2
// runs ConnectWrapper on k_pxdr32_wrappers, then pxdr32_Connect_Proxy, which stores 1 and calls
// the core's RP1210_ClientConnect. The names must agree with those the header declares, since
// other files call the exports through these declarations.
VELKO_DEFINE_FAMILY_EXPORTS(1, pxdr32, pxdr32_Connect_Proxy, ConnectSetUp::kOneStepTraced)

VELKO_DEFINE_FAMILY_EXPORTS(2, kov7r32, kov7r32_RP1210_ClientConnect_Proxy, ConnectSetUp::kTwoSteps)
VELKO_DEFINE_SET_IP_ADDRESS(2, kov7r32)

VELKO_DEFINE_FAMILY_EXPORTS(3, frdr32, frdr32_RP1210_ClientConnect_Proxy, ConnectSetUp::kOneStep)

VELKO_DEFINE_FAMILY_EXPORTS(4, osrr32, osrr32_RP1210_ClientConnect_Proxy, ConnectSetUp::kTwoSteps)
VELKO_DEFINE_SET_IP_ADDRESS(4, osrr32)

VELKO_DEFINE_FAMILY_EXPORTS(5, tvxr32, tvxr32_RP1210_ClientConnect_Proxy, ConnectSetUp::kTwoSteps)
VELKO_DEFINE_SET_IP_ADDRESS(5, tvxr32)

VELKO_DEFINE_FAMILY_EXPORTS(6, osr16r32, osr16r32_RP1210_ClientConnect_Proxy, ConnectSetUp::kTwoSteps)
VELKO_DEFINE_SET_IP_ADDRESS(6, osr16r32)

}  // extern "C"
