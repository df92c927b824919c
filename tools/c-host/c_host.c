// A native host in C: connects a J1939 client on RP1210 device 2 through
// libpxdr32's unprefixed functions, requests DM5 (PGN 65230) from the ECU at
// address 00 and prints its answer. Usage: c-host DATA_DIR
#include <stdio.h>

#include "bindings/velko_rp1210.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s DATA_DIR\n", argv[0]);
        return 2;
    }
    // The directory of pxdr32_internal.ini, pxrn2map.ini and px2_ip_adr.ini.
    VelkoSetDataPath(argv[1]);
    char protocol[] = "J1939";
    short client = RP1210_ClientConnect(NULL, 2, protocol, 0, 0, 0);
    if (client < 0 || client > 127) {
        char name[80];
        RP1210_GetErrorMsg(client, name);
        printf("connect refused: %d %s\n", client, name);
        return 1;
    }
    RP1210_SendCommand(3, client, NULL, 0);  // all filters pass: nothing is received without a filter
    char timeout[2] = {100, 10};             // blocking reads wait at most 100 x 10 ms
    RP1210_SendCommand(215, client, timeout, 2);

    // A request (PGN 59904: 00 EA 00, priority 6) from F9 to 00 for PGN 65230 (CE FE 00).
    char request[9] = {0x00, (char)0xEA, 0x00, 6, (char)0xF9, 0x00, (char)0xCE, (char)0xFE, 0x00};
    int answered = 0;
    int failed = 0;
    // An ECU answers only once it has claimed its address: ask again when no answer came.
    for (int tries = 0; tries < 10 && !answered && !failed; ++tries) {
        short sent = RP1210_SendMessage(client, request, sizeof request, 0, 0);
        if (sent != 0) {
            printf("send: %d\n", sent);
            break;
        }
        // The ECU's other messages (its DM1 every second) come in between.
        for (int reads = 0; reads < 10 && !answered; ++reads) {
            // A record: timestamp (4 bytes, big-endian), PGN (3 bytes, least significant first),
            // how/priority, source, destination, data.
            unsigned char record[2048];
            short length = RP1210_ReadMessage(client, (char*)record, sizeof record, 1);
            if (length <= 0) {
                failed = length < 0;
                if (failed) printf("read: %d\n", -length);
                break;  // an error, or a second without messages
            }
            unsigned long pgn = record[4] | (record[5] << 8) | ((unsigned long)record[6] << 16);
            if (pgn != 65230 || length < 10) continue;
            printf("DM5 from %02X:", record[8]);
            for (int i = 10; i < length; ++i) printf(" %02X", record[i]);
            printf("\n");
            answered = 1;
        }
    }
    printf("disconnect: %d\n", RP1210_ClientDisconnect(client));
    return answered ? 0 : 1;
}
