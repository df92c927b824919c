// Test stand-in for Android's BluetoothSocket: an RFCOMM connection made of a
// loopback TCP connection to the adapter simulator, found through the route
// the test set for the device's address and channel.
package android.bluetooth;

import com.velko.rp1210.test.BluetoothRig;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetSocketAddress;
import java.net.Socket;

public final class BluetoothSocket {
    private final BluetoothDevice device;
    private final int channel;
    private final Socket socket = new Socket();

    BluetoothSocket(BluetoothDevice device, int channel) {
        this.device = device;
        this.channel = channel;
    }

    public void connect() throws IOException {
        BluetoothRig.countConnect(device.getAddress(), channel);
        InetSocketAddress peer = BluetoothRig.routeOf(device.getAddress(), channel);
        if (peer == null) {
            throw new IOException("read failed, socket might closed or timeout, read ret: -1");
        }
        // A radio link holds little: a writer soon blocks when the adapter
        // stops reading.
        socket.setSendBufferSize(8192);
        socket.connect(peer, 2000);
        socket.setTcpNoDelay(true);
    }

    public InputStream getInputStream() throws IOException {
        return BluetoothRig.stallingStream(socket.getInputStream());
    }

    public OutputStream getOutputStream() throws IOException {
        return BluetoothRig.countingStream(socket.getOutputStream());
    }

    public void close() throws IOException {
        BluetoothRig.countClose();
        BluetoothRig.waitWhileClosesStalled();
        socket.close();
    }
}
