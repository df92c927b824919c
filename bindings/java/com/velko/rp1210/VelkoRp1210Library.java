package com.velko.rp1210;

/**
 * The Java face of the Velko RP1210 driver: the natives of one of its five
 * family libraries (libpxdr32, libkov7r32, libosrr32, libtvxr32,
 * libosr16r32), each of which carries the natives of all six adapter
 * families.
 *
 * <p>Loading this class loads the library named by the system property
 * {@code com.velko.rp1210.library} ("tvxr32" when it is not set) with
 * {@link System#loadLibrary}.
 *
 * <p>Every number passes as a Java int; where the driver takes a 16-bit value
 * (client ID, device, sizes, flags, command) the low 16 bits go on as a signed
 * value, and every result is the driver's 16-bit result sign-extended. A
 * size whose low 16 bits are 32768 or more is negative and refused with -1.
 * The natives that take a byte array and a size refuse a null array or a
 * size above the array's length with -1 and call nothing.
 */
public class VelkoRp1210Library {
    /** The system property that names the library to load. */
    public static final String LIBRARY_PROPERTY = "com.velko.rp1210.library";

    static {
        System.loadLibrary(System.getProperty(LIBRARY_PROPERTY, "tvxr32"));
    }

    // Set-up natives, shared by all families.

    /** Makes dir (at most 1023 bytes of UTF-8) the data directory; a longer one is refused. */
    public native void setPath(String dir);

    /** Stores the adapter's Bluetooth address "01:02:03:0A:0B:0C"; 1 when it reads as six numbers, else 0. */
    public native int setBluetoothAddress(String mac);

    /** Size of the file name in the data directory; -1 when it does not open or the path passes 511 bytes. */
    public native int getLength(String name);

    /** Writes a trace line; 0. */
    public native int openIni();

    /** The package directory followed by "/pair_kit.ini". */
    public native String getAPKName();

    /** Stores the package directory (null: empty; more than 1023 bytes: refused). */
    public native void onCreateNative(String dir);

    /** Hands the Bluetooth device object to the driver. */
    public native void setBluetoothObject(Object device);

    /** 0; nothing else. */
    public native int LoadIniFile(Object file);

    // Family 1 (pxdr32).

    public native int px2_RP1210_ClientConnect(int hwnd, int device, String protocol, int txSize, int rxSize,
            int packetize);
    public native int px2_RP1210_ClientDisconnect(int client);
    public native int px2_RP1210_SendMessage(int client, byte[] message, int size, int notify, int block);
    public native int px2_RP1210_ReadMessage(int client, byte[] buffer, int size, int block);
    public native int px2_RP1210_SendCommand(int command, int client, byte[] data, int size);
    public native int px2_RP1210_Ioctl(int client, int id, byte[] input, byte[] output);
    public native int px2_RP1210_GetErrorMsg(int code, byte[] text);
    public native int px2_RP1210_GetHardwareStatus(int client, byte[] status, int size, int block);
    public native void px2_RP1210_ReadVersion(byte[] libraryMajor, byte[] libraryMinor, byte[] apiMajor,
            byte[] apiMinor);
    public native int px2_RP1210_ReadDetailedVersion(int client, byte[] apiVersion, byte[] libraryVersion,
            byte[] firmwareVersion);

    // Family 2 (kov7r32).

    public native int kv7_RP1210_ClientConnect(int hwnd, int device, String protocol, int txSize, int rxSize,
            int packetize);
    public native int kv7_RP1210_ClientDisconnect(int client);
    public native int kv7_RP1210_SendMessage(int client, byte[] message, int size, int notify, int block);
    public native int kv7_RP1210_ReadMessage(int client, byte[] buffer, int size, int block);
    public native int kv7_RP1210_SendCommand(int command, int client, byte[] data, int size);
    public native int kv7_RP1210_Ioctl(int client, int id, byte[] input, byte[] output);
    public native int kv7_RP1210_GetErrorMsg(int code, byte[] text);
    public native int kv7_RP1210_GetHardwareStatus(int client, byte[] status, int size, int block);
    public native void kv7_RP1210_ReadVersion(byte[] libraryMajor, byte[] libraryMinor, byte[] apiMajor,
            byte[] apiMinor);
    public native int kv7_RP1210_ReadDetailedVersion(int client, byte[] apiVersion, byte[] libraryVersion,
            byte[] firmwareVersion);

    // Family 3 (frdr32).

    public native int fq3_RP1210_ClientConnect(int hwnd, int device, String protocol, int txSize, int rxSize,
            int packetize);
    public native int fq3_RP1210_ClientDisconnect(int client);
    public native int fq3_RP1210_SendMessage(int client, byte[] message, int size, int notify, int block);
    public native int fq3_RP1210_ReadMessage(int client, byte[] buffer, int size, int block);
    public native int fq3_RP1210_SendCommand(int command, int client, byte[] data, int size);
    public native int fq3_RP1210_Ioctl(int client, int id, byte[] input, byte[] output);
    public native int fq3_RP1210_GetErrorMsg(int code, byte[] text);
    public native int fq3_RP1210_GetHardwareStatus(int client, byte[] status, int size, int block);
    public native void fq3_RP1210_ReadVersion(byte[] libraryMajor, byte[] libraryMinor, byte[] apiMajor,
            byte[] apiMinor);
    public native int fq3_RP1210_ReadDetailedVersion(int client, byte[] apiVersion, byte[] libraryVersion,
            byte[] firmwareVersion);

    // Family 4 (osrr32).

    public native int osr_RP1210_ClientConnect(int hwnd, int device, String protocol, int txSize, int rxSize,
            int packetize);
    public native int osr_RP1210_ClientDisconnect(int client);
    public native int osr_RP1210_SendMessage(int client, byte[] message, int size, int notify, int block);
    public native int osr_RP1210_ReadMessage(int client, byte[] buffer, int size, int block);
    public native int osr_RP1210_SendCommand(int command, int client, byte[] data, int size);
    public native int osr_RP1210_Ioctl(int client, int id, byte[] input, byte[] output);
    public native int osr_RP1210_GetErrorMsg(int code, byte[] text);
    public native int osr_RP1210_GetHardwareStatus(int client, byte[] status, int size, int block);
    public native void osr_RP1210_ReadVersion(byte[] libraryMajor, byte[] libraryMinor, byte[] apiMajor,
            byte[] apiMinor);
    public native int osr_RP1210_ReadDetailedVersion(int client, byte[] apiVersion, byte[] libraryVersion,
            byte[] firmwareVersion);

    // Family 5 (tvxr32).

    public native int tvx_RP1210_ClientConnect(int hwnd, int device, String protocol, int txSize, int rxSize,
            int packetize);
    public native int tvx_RP1210_ClientDisconnect(int client);
    public native int tvx_RP1210_SendMessage(int client, byte[] message, int size, int notify, int block);
    public native int tvx_RP1210_ReadMessage(int client, byte[] buffer, int size, int block);
    public native int tvx_RP1210_SendCommand(int command, int client, byte[] data, int size);
    public native int tvx_RP1210_Ioctl(int client, int id, byte[] input, byte[] output);
    public native int tvx_RP1210_GetErrorMsg(int code, byte[] text);
    public native int tvx_RP1210_GetHardwareStatus(int client, byte[] status, int size, int block);
    public native void tvx_RP1210_ReadVersion(byte[] libraryMajor, byte[] libraryMinor, byte[] apiMajor,
            byte[] apiMinor);
    public native int tvx_RP1210_ReadDetailedVersion(int client, byte[] apiVersion, byte[] libraryVersion,
            byte[] firmwareVersion);

    // Family 6 (osr16r32).

    public native int osr16_RP1210_ClientConnect(int hwnd, int device, String protocol, int txSize, int rxSize,
            int packetize);
    public native int osr16_RP1210_ClientDisconnect(int client);
    public native int osr16_RP1210_SendMessage(int client, byte[] message, int size, int notify, int block);
    public native int osr16_RP1210_ReadMessage(int client, byte[] buffer, int size, int block);
    public native int osr16_RP1210_SendCommand(int command, int client, byte[] data, int size);
    public native int osr16_RP1210_Ioctl(int client, int id, byte[] input, byte[] output);
    public native int osr16_RP1210_GetErrorMsg(int code, byte[] text);
    public native int osr16_RP1210_GetHardwareStatus(int client, byte[] status, int size, int block);
    public native void osr16_RP1210_ReadVersion(byte[] libraryMajor, byte[] libraryMinor, byte[] apiMajor,
            byte[] apiMinor);
    public native int osr16_RP1210_ReadDetailedVersion(int client, byte[] apiVersion, byte[] libraryVersion,
            byte[] firmwareVersion);
}
