// Test stand-in for Android's BluetoothAdapter: only the members the driver's
// Java bridge calls, with the same signatures. Its state is set by the tests
// through com.velko.rp1210.test.BluetoothRig.
package android.bluetooth;

import com.velko.rp1210.test.BluetoothRig;
import java.util.Set;

public final class BluetoothAdapter {
    private static final BluetoothAdapter DEFAULT = new BluetoothAdapter();

    private BluetoothAdapter() {}

    public static BluetoothAdapter getDefaultAdapter() {
        return BluetoothRig.hasAdapter() ? DEFAULT : null;
    }

    public boolean isEnabled() {
        return BluetoothRig.isEnabled();
    }

    public boolean cancelDiscovery() {
        BluetoothRig.countDiscoveryCancel();
        return true;
    }

    // As on Android: the address must be upper-case "XX:XX:XX:XX:XX:XX".
    public BluetoothDevice getRemoteDevice(String address) {
        if (BluetoothRig.failLookups() || !BluetoothRig.isValidAddress(address)) {
            throw new IllegalArgumentException(address + " is not a valid Bluetooth address");
        }
        return new BluetoothDevice(address, BluetoothRig.nameOf(address));
    }

    public Set<BluetoothDevice> getBondedDevices() {
        return BluetoothRig.bondedDevices();
    }
}
