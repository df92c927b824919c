package com.velko.rp1210.examples;

import com.velko.rp1210.VelkoRp1210Library;

/**
 * A Java host: connects a J1939 client on RP1210 device 2 through the px2
 * natives of libpxdr32, requests DM5 (PGN 65230) from the ECU at address 00
 * and prints its answer. Usage: Dm5Request DATA_DIR
 */
public final class Dm5Request {
    public static void main(String[] args) {
        VelkoRp1210Library lib = new VelkoRp1210Library();  // loads -Dcom.velko.rp1210.library=pxdr32
        lib.onCreateNative(args[0]);  // the package directory (in an app: getFilesDir().getPath())
        lib.setPath(args[0]);         // holds pxdr32_internal.ini, pxrn2map.ini, px2_ip_adr.ini
        int client = lib.px2_RP1210_ClientConnect(0, 2, "J1939", 0, 0, 0);
        if (client < 0 || client > 127) {
            byte[] name = new byte[80];
            lib.px2_RP1210_GetErrorMsg(client, name);  // e.g. "ERR_INVALID_DEVICE"
            System.out.println("connect refused: " + client + " " + text(name));
            System.exit(1);
        }
        lib.px2_RP1210_SendCommand(3, client, new byte[0], 0);             // all filters pass
        lib.px2_RP1210_SendCommand(215, client, new byte[] {100, 10}, 2);  // blocking reads wait at most 1 s

        // A request (PGN 59904: 00 EA 00, priority 6) from F9 to 00 for PGN 65230 (CE FE 00).
        byte[] request = {0x00, (byte) 0xEA, 0x00, 6, (byte) 0xF9, 0x00, (byte) 0xCE, (byte) 0xFE, 0x00};
        boolean answered = false;
        boolean failed = false;
        // An ECU answers only once it has claimed its address: ask again when no answer came.
        for (int tries = 0; tries < 10 && !answered && !failed; tries++) {
            int sent = lib.px2_RP1210_SendMessage(client, request, request.length, 0, 0);
            if (sent != 0) {
                System.out.println("send: " + sent);
                break;
            }
            // The ECU's other messages (its DM1 every second) come in between.
            for (int reads = 0; reads < 10 && !answered; reads++) {
                // A record: timestamp (4 bytes, big-endian), PGN (3 bytes, least significant first),
                // how/priority, source, destination, data.
                byte[] record = new byte[2048];
                int length = lib.px2_RP1210_ReadMessage(client, record, record.length, 1);
                if (length <= 0) {
                    failed = length < 0;
                    if (failed) System.out.println("read: " + -length);
                    break;  // an error, or a second without messages
                }
                int pgn = (record[4] & 0xFF) | (record[5] & 0xFF) << 8 | (record[6] & 0xFF) << 16;
                if (pgn != 65230 || length < 10) continue;
                StringBuilder line = new StringBuilder(String.format("DM5 from %02X:", record[8]));
                for (int i = 10; i < length; i++) line.append(String.format(" %02X", record[i]));
                System.out.println(line);
                answered = true;
            }
        }
        System.out.println("disconnect: " + lib.px2_RP1210_ClientDisconnect(client));
        System.exit(answered ? 0 : 1);
    }

    // The text before the first NUL.
    private static String text(byte[] bytes) {
        int end = 0;
        while (end < bytes.length && bytes[end] != 0) end++;
        return new String(bytes, 0, end, java.nio.charset.StandardCharsets.US_ASCII);
    }
}
