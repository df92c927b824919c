// Test stand-in for Android's BluetoothDevice.
package android.bluetooth;

import java.io.IOException;

public final class BluetoothDevice {
    private final String address;
    private final String name;

    public BluetoothDevice(String address, String name) {
        this.address = address;
        this.name = name;
    }

    public BluetoothSocket createRfcommSocket(int channel) throws IOException {
        return new BluetoothSocket(this, channel);
    }

    public String getName() {
        return name;
    }

    public String getAddress() {
        return address;
    }
}
