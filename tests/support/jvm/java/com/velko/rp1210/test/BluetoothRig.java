// The tests' control over the stand-in Bluetooth classes: whether there is an
// adapter and whether it is on, the bonded devices, the route from an
// adapter address and RFCOMM channel to a loopback TCP port, reads and
// socket closes held up, and counts of what the driver did (the size of every
// write among them).
package com.velko.rp1210.test;

import android.bluetooth.BluetoothDevice;
import java.io.FilterInputStream;
import java.io.FilterOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetSocketAddress;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.regex.Pattern;

public final class BluetoothRig {
    private static final Pattern ADDRESS = Pattern.compile("[0-9A-F]{2}(:[0-9A-F]{2}){5}");
    private static volatile boolean adapter = true;
    private static volatile boolean enabled = true;
    private static final Map<String, InetSocketAddress> routes = new HashMap<>();
    private static final Map<String, String> names = new HashMap<>();
    private static final Set<BluetoothDevice> bonded = new LinkedHashSet<>();
    private static final AtomicInteger connects = new AtomicInteger();
    private static final AtomicInteger closes = new AtomicInteger();
    private static final AtomicInteger writes = new AtomicInteger();
    private static final AtomicInteger flushes = new AtomicInteger();
    private static final AtomicInteger cancels = new AtomicInteger();
    private static volatile String lastConnect = "";
    private static volatile boolean failLookups = false;
    // Holds up the threads that pass it while it is set, as a call can wait
    // in a radio stack, and counts them.
    private static final class Hold {
        private boolean set = false;  // guarded by this
        private int waiting = 0;      // guarded by this

        synchronized void set(boolean on) {
            set = on;
            notifyAll();
        }
        synchronized int waiting() { return waiting; }
        synchronized void pass() {
            if (!set) return;
            waiting++;
            try {
                while (set) wait();
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            } finally {
                waiting--;
            }
        }
    }
    private static final Hold readHold = new Hold();
    private static final Hold closeHold = new Hold();
    // The byte count of every write of a socket's output stream, in order.
    private static final List<Integer> writeSizes = new ArrayList<>();

    private BluetoothRig() {}

    public static void setAdapter(boolean present) { adapter = present; }
    public static void setEnabled(boolean on) { enabled = on; }
    public static boolean hasAdapter() { return adapter; }
    // getRemoteDevice throws while set.
    public static void setFailLookups(boolean fail) { failLookups = fail; }
    public static boolean failLookups() { return failLookups; }
    public static boolean isEnabled() { return enabled; }
    public static boolean isValidAddress(String address) {
        return address != null && ADDRESS.matcher(address).matches();
    }

    public static synchronized void route(String address, int channel, String host, int port) {
        routes.put(address + "#" + channel, new InetSocketAddress(host, port));
    }
    public static synchronized void clearRoutes() { routes.clear(); }
    public static synchronized InetSocketAddress routeOf(String address, int channel) {
        return routes.get(address + "#" + channel);
    }

    // A bonded device; a null name or address stands for a device whose
    // platform gives none.
    public static synchronized void addBonded(String name, String address) {
        bonded.add(new BluetoothDevice(address, name));
        if (address != null) names.put(address, name);
    }
    public static synchronized Set<BluetoothDevice> bondedDevices() { return new LinkedHashSet<>(bonded); }
    public static synchronized String nameOf(String address) { return names.getOrDefault(address, "adapter"); }

    public static void countConnect(String address, int channel) {
        lastConnect = address + "#" + channel;
        connects.incrementAndGet();
    }
    public static void countClose() { closes.incrementAndGet(); }
    public static void countDiscoveryCancel() { cancels.incrementAndGet(); }
    public static int connectCount() { return connects.get(); }
    public static int closeCount() { return closes.get(); }
    public static int writeCount() { return writes.get(); }
    public static int flushCount() { return flushes.get(); }
    public static int cancelCount() { return cancels.get(); }
    public static String lastConnect() { return lastConnect; }

    // Threads the VM knows whose name starts with prefix.
    public static int threadsNamed(String prefix) {
        int n = 0;
        for (Thread t : Thread.getAllStackTraces().keySet()) {
            if (t.getName().startsWith(prefix)) n++;
        }
        return n;
    }
    public static int threadCount() { return Thread.getAllStackTraces().size(); }

    // While set, every read of a socket's input stream (available included)
    // waits: the reading thread is held up inside the call.
    public static void setReadsStalled(boolean stalled) { readHold.set(stalled); }
    // The readers waiting now.
    public static int stalledReaders() { return readHold.waiting(); }
    private static void waitWhileStalled() { readHold.pass(); }

    // While set, every close of a socket waits before it closes anything:
    // the closing thread is held up inside the call.
    public static void setClosesStalled(boolean stalled) { closeHold.set(stalled); }
    // The closers waiting now.
    public static int stalledClosers() { return closeHold.waiting(); }
    public static void waitWhileClosesStalled() { closeHold.pass(); }

    // The sizes of the writes from index from on.
    public static int[] writeSizes(int from) {
        synchronized (writeSizes) {
            int n = Math.max(0, writeSizes.size() - from);
            int[] out = new int[n];
            for (int i = 0; i < n; i++) out[i] = writeSizes.get(from + i);
            return out;
        }
    }

    public static InputStream stallingStream(InputStream in) {
        return new FilterInputStream(in) {
            @Override
            public int available() throws IOException {
                waitWhileStalled();
                return in.available();
            }
            @Override
            public int read() throws IOException {
                waitWhileStalled();
                return in.read();
            }
            @Override
            public int read(byte[] b, int off, int len) throws IOException {
                waitWhileStalled();
                return in.read(b, off, len);
            }
        };
    }

    public static OutputStream countingStream(OutputStream out) {
        return new FilterOutputStream(out) {
            @Override
            public void write(byte[] b, int off, int len) throws IOException {
                writes.incrementAndGet();
                synchronized (writeSizes) {
                    writeSizes.add(len);
                }
                out.write(b, off, len);
            }
            @Override
            public void flush() throws IOException {
                flushes.incrementAndGet();
                out.flush();
            }
        };
    }
}
