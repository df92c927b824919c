package com.velko.rp1210.tests;

import static com.velko.rp1210.tests.Checks.all;
import static com.velko.rp1210.tests.Checks.filled;
import static com.velko.rp1210.tests.Checks.littleEndian;
import static com.velko.rp1210.tests.Checks.text;

import com.velko.rp1210.VelkoRp1210Library;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;

/**
 * A Java host driving one family's natives, in a JVM of its own:
 *
 * <pre>NativesScenario offline|traffic|discovery PREFIX FAMILY DATA_DIR [ADAPTER_ADDRESS [FIRMWARE_TEXT]]
 * NativesScenario bluetooth PREFIX FAMILY DATA_DIR BLUETOOTH_ADDRESS HOST PORT FIRMWARE_TEXT
 * NativesScenario names PREFIX FAMILY DATA_DIR</pre>
 *
 * offline: the set-up natives, the argument checks of every native and what
 * the family answers without an adapter. traffic: two clients on the
 * simulated WiFi adapter whose INI files DATA_DIR holds. discovery: the
 * discovery ioctl while that adapter announces itself. bluetooth: two
 * clients on the simulated Bluetooth adapter at BLUETOOTH_ADDRESS, whose
 * RFCOMM channel the stand-in Bluetooth classes carry to HOST:PORT. names:
 * directory and file names beyond ASCII (NAMES) through setPath, getLength,
 * onCreateNative and getAPKName. Prints a
 * line for each failed check and exits with 1 when any failed.
 */
public final class NativesScenario {
    private static final int[] ADAPTER_TYPE_CODES = {0, 0x7042, 0x7057, 0x7052, 0x714A, 0x7148, 0x714B};
    /**
     * Names for the names scenario: ASCII, accented letters, and a character
     * beyond the Basic Multilingual Plane (a surrogate pair in Java, four
     * bytes of UTF-8). DATA_DIR holds the directory NAME with the file
     * NAME.bin of 100 + i bytes for the i-th name, made by the test.
     */
    private static final String[] NAMES = {"plain", "d\u00e9j\u00e0-vu", "car-\uD83D\uDE97"};
    /** A client ID no connect has given out. */
    private static final int NO_CLIENT = 5;

    private final Checks checks = new Checks();
    private final VelkoRp1210Library lib = new VelkoRp1210Library();
    private final Family family;
    private final int familyNumber;
    private final String dataDir;

    private NativesScenario(String prefix, int familyNumber, String dataDir) {
        this.family = new Family(lib, prefix);
        this.familyNumber = familyNumber;
        this.dataDir = dataDir;
    }

    public static void main(String[] args) throws Exception {
        if (args.length < 4) {
            System.out.println("usage: NativesScenario offline|traffic|discovery PREFIX FAMILY DATA_DIR"
                    + " [ADAPTER_ADDRESS [FIRMWARE_TEXT]]");
            System.exit(2);
        }
        NativesScenario s = new NativesScenario(args[1], Integer.parseInt(args[2]), args[3]);
        switch (args[0]) {
            case "offline":
                s.offline();
                break;
            case "traffic":
                s.traffic(args.length > 4 ? args[4] : "", args.length > 5 ? args[5] : "");
                break;
            case "discovery":
                s.discovery();
                break;
            case "names":
                s.names();
                break;
            case "bluetooth":
                if (args.length < 8) {
                    System.out.println("bluetooth needs BLUETOOTH_ADDRESS HOST PORT FIRMWARE_TEXT");
                    System.exit(2);
                }
                s.bluetooth(args[4], args[5], Integer.parseInt(args[6]), args[7]);
                break;
            default:
                System.out.println("unknown scenario " + args[0]);
                System.exit(2);
        }
        if (s.checks.failures() > 0) {
            System.out.println(s.checks.failures() + " check(s) failed");
            System.exit(1);
        }
        System.out.println("all checks passed");
    }

    private void offline() throws IOException {
        packageDirectory();
        bluetoothAddress();
        fileLengths();
        checks.expect(0, lib.openIni(), "openIni");
        checks.expect(0, lib.LoadIniFile(null), "LoadIniFile(null)");
        checks.expect(0, lib.LoadIniFile(new Object()), "LoadIniFile(object)");
        // The object is logged and kept by nothing; null is taken as well.
        lib.setBluetoothObject(new Object());
        lib.setBluetoothObject(null);
        versions();
        errorNames();
        vendorIoctls();
        refusedArguments();
        lib.setPath(dataDir);
        connectWithoutAdapter();
    }

    private void packageDirectory() {
        checks.expect("/pair_kit.ini", lib.getAPKName(), "getAPKName before onCreateNative");
        lib.onCreateNative(dataDir);
        checks.expect(dataDir + "/pair_kit.ini", lib.getAPKName(), "getAPKName after onCreateNative");
        lib.onCreateNative("x".repeat(1024));
        checks.expect(dataDir + "/pair_kit.ini", lib.getAPKName(), "a package directory of 1024 bytes is refused");
        lib.onCreateNative(null);
        checks.expect("/pair_kit.ini", lib.getAPKName(), "onCreateNative(null) gives the empty directory");
    }

    private void bluetoothAddress() {
        checks.expect(1, lib.setBluetoothAddress("01:02:03:0A:0B:0C"), "setBluetoothAddress six pairs");
        checks.expect(1, lib.setBluetoothAddress("1:2:3:4:5:6"), "setBluetoothAddress single digits");
        checks.expect(0, lib.setBluetoothAddress("01:02:03:0A:0B"), "setBluetoothAddress five pairs");
        checks.expect(0, lib.setBluetoothAddress(null), "setBluetoothAddress(null)");
    }

    // getLength opens data directory + "/" + name; a directory or a path that
    // does not fit is refused, never cut to another file's name.
    private void fileLengths() throws IOException {
        Path dir = Paths.get(dataDir);
        Files.write(dir.resolve("probe.bin"), new byte[1234]);
        lib.setPath(dataDir);
        checks.expect(1234, lib.getLength("probe.bin"), "getLength of a file");
        checks.expect(-1, lib.getLength("missing.bin"), "getLength of a missing file");
        checks.expect(-1, lib.getLength(null), "getLength(null)");

        // A path of 511 bytes opens; one byte more is refused although its
        // first 511 bytes name that file.
        StringBuilder relative = new StringBuilder();
        while (dataDir.length() + 1 + relative.length() + 100 < 511) relative.append("d".repeat(99)).append('/');
        Files.createDirectories(dir.resolve(relative.toString()));
        String name = relative + "f".repeat(511 - dataDir.length() - 1 - relative.length());
        Files.write(dir.resolve(name), new byte[7]);
        Files.write(dir.resolve(name + "g"), new byte[9]);
        checks.expect(7, lib.getLength(name), "getLength of a 511-byte path");
        checks.expect(-1, lib.getLength(name + "g"), "getLength of a 512-byte path");

        // A data directory of 1024 bytes is refused: the old one stays.
        lib.setPath(dataDir + "/" + "x".repeat(1023 - dataDir.length()));
        checks.expect(1234, lib.getLength("probe.bin"), "a data directory of 1024 bytes is refused");
        lib.setPath(dataDir + "/" + "x".repeat(1022 - dataDir.length()));
        checks.expect(-1, lib.getLength("probe.bin"), "a data directory of 1023 bytes is taken");
        lib.setPath(dataDir);
    }

    private void versions() {
        byte[][] v = {filled(3), filled(3), filled(3), filled(3)};
        family.readVersion(v[0], v[1], v[2], v[3]);
        String expected = "1330";
        for (int i = 0; i < 4; i++) {
            checks.expect(expected.charAt(i), v[i][0], "ReadVersion byte " + i);
            checks.expect(all(v[i], 1, 3, 0x55), "ReadVersion writes one byte into array " + i);
        }
        byte[] untouched = filled(1);
        family.readVersion(untouched, filled(1), null, filled(1));
        checks.expect(all(untouched, 0, 1, 0x55), "ReadVersion with a null array writes nothing");
    }

    private void errorNames() {
        byte[] text = filled(200);
        checks.expect(0, family.errorMsg(141, text), "GetErrorMsg(141)");
        checks.expect("ERR_MESSAGE_TOO_LONG", text(text), "GetErrorMsg(141) text");
        checks.expect(all(text, 80, 200, 0x55), "GetErrorMsg changes only the first 80 bytes");
        checks.expect(0, family.errorMsg(141 + 65536, filled(80)), "GetErrorMsg takes the code's low 16 bits");
        checks.expect(154, family.errorMsg(900, text), "GetErrorMsg(900)");
        checks.expect("ERR_CODE_NOT_FOUND", text(text), "GetErrorMsg(900) text");
        byte[] small = filled(10);
        checks.expect(0, family.errorMsg(141, small), "GetErrorMsg into 10 bytes");
        checks.expect("ERR_MESSAG", text(small), "GetErrorMsg fills what the array holds");
        checks.expect(-1, family.errorMsg(141, null), "GetErrorMsg(null)");
    }

    private void vendorIoctls() {
        byte[] type = filled(4);
        checks.expect(0, family.ioctl(0, 0x20006, new byte[0], type), "adapter type ioctl");
        checks.expect(ADAPTER_TYPE_CODES[familyNumber], littleEndian(type, 0), "adapter type code");
        byte[] half = filled(2);
        checks.expect(0, family.ioctl(0, 0x20006, new byte[0], half), "adapter type ioctl into 2 bytes");
        checks.expect(ADAPTER_TYPE_CODES[familyNumber] & 0xFF, half[0] & 0xFF, "adapter type code's first byte");
        byte[] status = filled(12);
        checks.expect(0, family.ioctl(0, 0x20004, new byte[0], status), "firmware status ioctl");
        checks.expect(6, littleEndian(status, 0), "firmware status: no update");
        checks.expect(0, littleEndian(status, 4) | littleEndian(status, 8), "firmware status: size and bytes sent");
        // Records that hold pointers cannot come from Java.
        for (int id : new int[] {1, 2, 4, 5, 6, 0x10000, 0x10001, 0x10002}) {
            byte[] out = filled(16);
            checks.expect(600, family.ioctl(0, id, filled(16), out), "ioctl " + id + " from Java");
            checks.expect(all(out, 0, 16, 0x55), "ioctl " + id + " writes nothing");
        }
        checks.expect(-1, family.ioctl(0, 0x20006, null, new byte[4]), "ioctl with a null input");
        checks.expect(-1, family.ioctl(0, 0x20006, new byte[0], null), "ioctl with a null output");
        checks.expect(129, family.ioctl(NO_CLIENT, 0x30000, new byte[0], new byte[0]), "a client ioctl, no client");
    }

    // Every native checks its arrays and sizes before it calls the driver;
    // what passes reaches it (129: no such client).
    private void refusedArguments() {
        byte[] four = new byte[4];
        Object[][] cases = {
            {"SendMessage null array", family.send(NO_CLIENT, null, 4), -1},
            {"SendMessage size above the array", family.send(NO_CLIENT, four, 5), -1},
            {"SendMessage negative 16-bit size", family.send(NO_CLIENT, four, 0x8000), -1},
            {"SendMessage size modulo 65536", family.send(NO_CLIENT, four, 0x10004), 129},
            {"SendMessage", family.send(NO_CLIENT, four, 4), 129},
            {"ReadMessage null array", family.read(NO_CLIENT, null, 4), -1},
            {"ReadMessage size above the array", family.read(NO_CLIENT, four, 8), -1},
            {"ReadMessage negative size", family.read(NO_CLIENT, four, -1), -1},
            {"ReadMessage", family.read(NO_CLIENT, four, 4), -129},
            {"SendCommand size 0 without data", family.command(3, NO_CLIENT, null, 0), 129},
            {"SendCommand null array", family.command(14, NO_CLIENT, null, 2), -1},
            {"SendCommand size above the array", family.command(14, NO_CLIENT, new byte[2], 3), -1},
            {"SendCommand negative 16-bit size", family.command(14, NO_CLIENT, new byte[2], 0xFFFF), -1},
            {"SendCommand", family.command(14, NO_CLIENT, new byte[2], 2), 129},
            {"GetHardwareStatus null array", family.hardwareStatus(NO_CLIENT, null, 24), -1},
            {"GetHardwareStatus size above the array", family.hardwareStatus(NO_CLIENT, new byte[16], 24), -1},
            {"GetHardwareStatus", family.hardwareStatus(NO_CLIENT, new byte[64], 64), 129},
            {"ReadDetailedVersion 16-byte array",
                family.detailedVersion(NO_CLIENT, new byte[16], new byte[17], new byte[17]), -1},
            {"ReadDetailedVersion null array",
                family.detailedVersion(NO_CLIENT, new byte[17], null, new byte[17]), -1},
            {"ClientDisconnect", family.disconnect(NO_CLIENT), 129},
        };
        for (Object[] c : cases) checks.expect((Integer) c[2], (Integer) c[1], (String) c[0]);

        byte[][] versions = {filled(20), filled(20), filled(20)};
        checks.expect(129, family.detailedVersion(NO_CLIENT, versions[0], versions[1], versions[2]),
                "ReadDetailedVersion without a client");
        for (byte[] v : versions) {
            checks.expect(all(v, 0, 17, 0) && all(v, 17, 20, 0x55), "ReadDetailedVersion copies 17 zero bytes");
        }
    }

    private void connectWithoutAdapter() {
        checks.expect(134, family.connect(1, "J1939"), "connect device 1");
        checks.expect(134, family.connect(1, "J".repeat(255)), "connect, a protocol of 255 bytes reaches the driver");
        checks.expect(136, family.connect(2, "J".repeat(256)), "connect, a protocol of 256 bytes");
        checks.expect(136, family.connect(2, null), "connect, no protocol");
        // No mapping INI maps device 2 to a device of the family here.
        checks.expect(136, family.connect(2, "J1939"), "connect device 2 with no mapping INI");
    }

    /** firmwareText: the first 17 bytes of the firmware version the driver gives. */
    private void traffic(String adapterAddress, String firmwareText) {
        lib.setPath(dataDir);
        twoClients(firmwareText, () -> ipAddress(adapterAddress));
    }

    // The host names the adapter by its Bluetooth address and hands over its
    // device object; the stand-in classes carry the adapter's RFCOMM channel
    // (5 for these families) to the simulator.
    private void bluetooth(String bluetoothAddress, String host, int port, String firmwareText) throws Exception {
        Class.forName("com.velko.rp1210.test.BluetoothRig")
                .getMethod("route", String.class, int.class, String.class, int.class)
                .invoke(null, bluetoothAddress, 5, host, port);
        checks.expect(1, lib.setBluetoothAddress(bluetoothAddress), "setBluetoothAddress");
        lib.setBluetoothObject(new Object());
        lib.setPath(dataDir);
        twoClients(firmwareText, () -> {});
    }

    // A J1939 and a CAN client on device 2, mapped to the simulated adapter;
    // linkChecks runs while both are connected.
    private void twoClients(String firmwareText, Runnable linkChecks) {
        int j1939 = family.connect(2, "J1939");
        checks.expect(0, j1939, "J1939 client");
        int can = family.connect(2, "CAN");
        checks.expect(1, can, "CAN client");
        if (j1939 != 0 || can != 1) return;

        byte[][] versions = {filled(24), filled(24), filled(24)};
        checks.expect(0, family.detailedVersion(j1939, versions[0], versions[1], versions[2]), "ReadDetailedVersion");
        checks.expect("3.0", text(versions[0]), "API version");
        checks.expect("1.4.4.5", text(versions[1]), "library version");
        checks.expect(firmwareText, text(java.util.Arrays.copyOf(versions[2], 17)), "firmware version");
        for (byte[] v : versions) checks.expect(all(v, 17, 24, 0x55), "ReadDetailedVersion fills exactly 17 bytes");

        checks.expect(0, family.command(3, can, null, 0), "CAN client passes all");
        readRecords(j1939, can);
        commandRecordCopiedBack(j1939);
        hardwareStatus(j1939);
        linkChecks.run();

        checks.expect(0, family.disconnect(can), "CAN client disconnects");
        checks.expect(0, family.disconnect(j1939), "J1939 client disconnects");
        checks.expect(129, family.disconnect(j1939), "a second disconnect");
    }

    // The J1939 client's message reaches the CAN client, as the adapter echoes
    // it with the sender's client ID.
    private void readRecords(int j1939, int can) {
        byte[] message = {(byte) 0xCA, (byte) 0xFE, 0, 6, (byte) 0xF9, (byte) 0xFF, 1, 2, 3, 4, 5, 6, 7, 8};
        checks.expect(0, family.send(j1939, message, message.length), "J1939 send");
        byte[] buffer = filled(120);
        int length = readWithin(can, buffer, 100, 3000);
        checks.expect(4 + 5 + 8, length, "CAN record length");
        byte[] expected = {1, 0x18, (byte) 0xFE, (byte) 0xCA, (byte) 0xF9, 1, 2, 3, 4, 5, 6, 7, 8};
        boolean same = length == 17;
        for (int i = 0; same && i < expected.length; i++) same = buffer[4 + i] == expected[i];
        checks.expect(same, "CAN record: the identifier and the data");
        checks.expect(all(buffer, 17, 100, 0), "ReadMessage copies the whole size");
        checks.expect(all(buffer, 100, 120, 0x55), "ReadMessage copies no more than the size");

        // A buffer too small for the waiting record: the client's error, no copy.
        checks.expect(0, family.send(j1939, message, message.length), "second J1939 send");
        byte[] small = filled(8);
        int result = readWithin(can, small, 8, 3000);
        checks.expect(-141, result, "ReadMessage into 8 bytes");
        checks.expect(all(small, 0, 8, 0x55), "ReadMessage into 8 bytes copies nothing");
        checks.expect(17, readWithin(can, filled(100), 100, 3000), "the record stays for a larger buffer");
    }

    // Polls ReadMessage until it gives a record or an error; buffer holds
    // what the last call left (0x55 where it copied nothing).
    private int readWithin(int client, byte[] buffer, int size, int timeoutMs) {
        long deadline = System.nanoTime() + timeoutMs * 1_000_000L;
        int result;
        do {
            java.util.Arrays.fill(buffer, (byte) 0x55);
            result = family.read(client, buffer, size);
            if (result != 0) break;
            try {
                Thread.sleep(5);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                break;
            }
        } while (System.nanoTime() < deadline);
        return result;
    }

    // A broadcast list command answers in its record (byte 1: the count).
    private void commandRecordCopiedBack(int j1939) {
        byte[] count = {5, 0x55};
        checks.expect(0, family.command(22, j1939, count, 2), "J1939 broadcast count");
        checks.expect(0, count[1], "the broadcast count reaches Java");
    }

    private void hardwareStatus(int j1939) {
        byte[] status = filled(100);
        checks.expect(141, family.hardwareStatus(j1939, status, 100), "GetHardwareStatus size 100");
        checks.expect(all(status, 0, 64, 0) && all(status, 64, 100, 0x55), "GetHardwareStatus copies 64 bytes");
        int result = family.hardwareStatus(j1939, new byte[64], 24);
        checks.expect(result == 0 || result == 142, "GetHardwareStatus size 24: " + result);
    }

    // The IP address record is 66 bytes; a shorter array gets what fits.
    private void ipAddress(String adapterAddress) {
        byte[] record = filled(66);
        checks.expect(0, family.ioctl(0, 0x20000, new byte[0], record), "IP address ioctl");
        checks.expect(1, record[0], "IP address type");
        checks.expect(adapterAddress, text(java.util.Arrays.copyOfRange(record, 1, 66)), "IP address");
        byte[] short8 = filled(8);
        checks.expect(0, family.ioctl(0, 0x20000, new byte[0], short8), "IP address ioctl into 8 bytes");
        checks.expect(adapterAddress.substring(0, 7), new String(short8, 1, 7, java.nio.charset.StandardCharsets.ISO_8859_1),
                "IP address, the bytes that fit");
        checks.expect(ADAPTER_TYPE_CODES[familyNumber] & 0xFFFF,
                adapterType() & 0xFFFF, "adapter type code after a connect");
    }

    private int adapterType() {
        byte[] type = new byte[4];
        family.ioctl(0, 0x20006, new byte[0], type);
        return littleEndian(type, 0);
    }

    // The output array has room for one entry, the input asks for 1000: the
    // driver lists one, and its copy of the input is not copied back.
    private void discovery() {
        lib.setPath(dataDir);
        byte[] request = new byte[8];
        java.nio.ByteBuffer.wrap(request).order(java.nio.ByteOrder.LITTLE_ENDIAN).putInt(1).putInt(1000);
        byte[] before = request.clone();
        byte[] result = filled(4 + 256 + 16);
        checks.expect(0, family.ioctl(0, 0x20003, request, result), "discovery ioctl");
        checks.expect(1, littleEndian(result, 0), "discovery count");
        String entry = text(java.util.Arrays.copyOfRange(result, 4, 4 + 256));
        // "name,flag,address"; another adapter announcing on this machine may come first.
        checks.expect(entry.split(",", -1).length == 3, "discovery entry names an adapter: " + entry);
        checks.expect(java.util.Arrays.equals(before, request), "the input array stays as it was");
    }

    // The file system gets each name's UTF-8 text; the package directory
    // comes back as the same Java string.
    private void names() {
        for (int i = 0; i < NAMES.length; i++) {
            String name = NAMES[i];
            lib.setPath(dataDir + "/" + name);
            checks.expect(100 + i, lib.getLength(name + ".bin"), "getLength in the directory " + name);
            lib.onCreateNative(name);
            checks.expect(name + "/pair_kit.ini", lib.getAPKName(), "getAPKName after onCreateNative(" + name + ")");
        }
    }
}
