/*
 * Lists the paired Bluetooth devices for a discovery request by handing the current family's name
 * pattern and the caller's result entries to the Java bridge.
 */
#include "links/bluetooth/bt_scan.h"

#include "links/bluetooth/bt_identity.h"
#include "links/java_bridge/bluetooth_adapter_calls.h"
#include "links/java_bridge/jni_helper.h"
#include "rp1210/vci_type.h"

namespace velko_bt {

int ScanBluetooth(velko_rp1210::Rp1210Discovery* request, velko_rp1210::RP1210DiscoveryResult* result)
{
    if (request == nullptr || result == nullptr) {
        return 0;
    }
    try {
        JNIEnv* env = Brantor::JNIHelper::GetJNIEnv();
        const char* pattern = PairedNamePattern(velko_rp1210::VciType());
        if (pattern == nullptr) {
            return -1;
        }
        return Brantor::EnumBluetoothDevices(env, pattern, velko_rp1210::ScanResultEntry(result, 0),
                                             velko_rp1210::kScanEntrySize, request->nMaxEntries);
    } catch (...) {
        // Exceptions stop here, so to the caller a failed bridge call looks the same as finding no
        // devices.
        return 0;
    }
}

}  // namespace velko_bt
