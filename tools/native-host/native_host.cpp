// native-host: loads a family library (dlopen, RTLD_LOCAL), gives it a data
// directory holding the family's INI files, connects a J1939 client through
// the library's unprefixed RP1210 exports, lets every message pass, sends one
// J1939 request, prints the messages it reads for a while and disconnects.
//
//   native-host --library build/lib/libpxdr32.so --data-dir DIR
//               [--device 2] [--protocol J1939] [--request-pgn 0xFECE]
//               [--destination 0] [--read-ms 3000] [--max-messages 20]
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using ClientConnectFn = short (*)(void*, short, char*, long, long, short);
using ClientDisconnectFn = short (*)(short);
using SendMessageFn = short (*)(short, char*, short, short, short);
using ReadMessageFn = short (*)(short, char*, short, short);
using SendCommandFn = short (*)(short, short, char*, short);
using GetErrorMsgFn = short (*)(short, char*);
using ReadDetailedVersionFn = short (*)(short, char*, char*, char*);
using SetPathFn = void (*)(const char*);

constexpr short kCommandAllFiltersPass = 3;
constexpr uint32_t kPgnRequest = 0xEA00;
constexpr unsigned char kHostAddress = 0xF9;  // off-board diagnostic tool

// The library path and data directory have no default, and Parse refuses to go on without them;
// the other fields can stay as they are.
struct Options {
    std::string library;
    std::string dataDir;
    short device = 2;
    std::string protocol = "J1939";
    uint32_t requestPgn = 0xFECE;  // DM5, diagnostic readiness
    unsigned destination = 0x00;
    int readMs = 3000;
    int maxMessages = 20;
    int settleMs = 500;
    // A second protocol on the same device whose raw frames are shown too
    // (e.g. "CAN"); empty for none.
    std::string watch;
};

constexpr const char* kUsage =
    "usage: native-host --library PATH --data-dir DIR [--device N] [--protocol NAME]\n"
    "                   [--request-pgn PGN] [--destination ADDR] [--read-ms MS] [--max-messages N]\n"
    "                   [--watch PROTOCOL] [--settle-ms MS]\n"
    "Each message read is printed with the adapter's timestamp (t=, milliseconds of the\n"
    "adapter's clock) and the host's own receive time (host, milliseconds since the start).\n";

// Status 2 marks a bad command line, where failures later in the run end with 1. As it does not
// return, callers need no error path behind the call.
[[noreturn]] void Usage(const char* why)
{
    fprintf(stderr, "native-host: %s\n%s", why, kUsage);
    exit(2);
}

long Number(const char* text)
{
    char* end = nullptr;
    // Base 0 accepts decimal, hexadecimal with 0x and octal with a leading 0, so 0xFECE and 65230
    // are the same PGN. Empty text needs its own test below, since strtol then leaves end on the
    // terminator, just as after a complete number.
    long value = strtol(text, &end, 0);
    if (*text == '\0' || *end != '\0') Usage("bad number");
    return value;
}

Options Parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            fputs(kUsage, stdout);
            exit(0);
        }
        // Apart from help, options come in pairs of name and value. This test runs before the name
        // is looked at, so an unknown word in last place is reported as a missing value.
        if (i + 1 >= argc) Usage(("missing value for " + arg).c_str());
        const char* value = argv[++i];
        if (arg == "--library") options.library = value;
        else if (arg == "--data-dir") options.dataDir = value;
        else if (arg == "--device") options.device = static_cast<short>(Number(value));
        else if (arg == "--protocol") options.protocol = value;
        else if (arg == "--request-pgn") options.requestPgn = static_cast<uint32_t>(Number(value));
        else if (arg == "--destination") options.destination = static_cast<unsigned>(Number(value)) & 0xFF;
        else if (arg == "--read-ms") options.readMs = static_cast<int>(Number(value));
        else if (arg == "--max-messages") options.maxMessages = static_cast<int>(Number(value));
        else if (arg == "--watch") options.watch = value;
        else if (arg == "--settle-ms") options.settleMs = static_cast<int>(Number(value));
        else Usage(("unknown option " + arg).c_str());
    }
    if (options.library.empty() || options.dataDir.empty()) Usage("--library and --data-dir are needed");
    return options;
}

// Owns the handle from dlopen. Copies are forbidden because each would close the same handle, and
// pointers obtained through Get must not be called once the object is gone.
class Library {
public:
    // RTLD_NOW resolves the library's undefined functions during the load, so a missing one is
    // reported here and not in the middle of a run. RTLD_LOCAL keeps its exports from resolving
    // symbols of libraries loaded later.
    explicit Library(const std::string& path) : m_handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
    {
        if (m_handle == nullptr) {
            fprintf(stderr, "native-host: cannot load %s: %s\n", path.c_str(), dlerror());
            exit(1);
        }
    }
    ~Library() { dlclose(m_handle); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Fn must match the real signature of the export, since the cast cannot check it. A missing
    // export ends the process with status 1, so callers use the result without a null test.
    template <typename Fn>
    Fn Get(const char* name) const
    {
        void* address = dlsym(m_handle, name);
        if (address == nullptr) {
            fprintf(stderr, "native-host: the library does not export %s\n", name);
            exit(1);
        }
        return reinterpret_cast<Fn>(address);
    }

private:
    void* m_handle;
};

std::string ErrorText(const Library& lib, short code)
{
    // RP1210 sets 80 characters for an error description. The buffer starts as an empty string, so
    // a call that writes nothing yields empty text.
    char text[80] = "";
    lib.Get<GetErrorMsgFn>("RP1210_GetErrorMsg")(code, text);
    return text;
}

// Milliseconds since the host started, on the host's own clock.
long long HostMilliseconds()
{
    // Set on the first call only, which is why main calls this function before doing anything
    // else; later calls measure from that moment.
    static const auto start = std::chrono::steady_clock::now();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// One record of RP1210_ReadMessage for a J1939 client: the timestamp (4
// bytes, big-endian), PGN (3 bytes, least significant first), how/priority,
// source, destination, data. The host's receive time is printed beside the
// adapter's timestamp, which jumps once when the adapter's first status
// report sets the link's time offset.
void PrintJ1939Message(const unsigned char* record, int length, long long hostMs)
{
    // Four timestamp bytes, three of PGN, how/priority and two addresses make 10. A record of
    // exactly 10 bytes is valid and prints with no data.
    if (length < 10) {
        printf("  short record of %d bytes\n", length);
        return;
    }
    uint32_t timestamp = (uint32_t{record[0]} << 24) | (uint32_t{record[1]} << 16) | (uint32_t{record[2]} << 8) |
                         record[3];
    // The byte order is the reverse of the timestamp's: CE FE 00 gives 0xFECE, while a timestamp
    // of 00 01 86 A0 gives 100000.
    uint32_t pgn = record[4] | (uint32_t{record[5]} << 8) | (uint32_t{record[6]} << 16);
    printf("  t=%10u  host %6lld ms  PGN %6u (0x%05X)  priority %u  %02X -> %02X  data:", timestamp, hostMs, pgn,
           pgn, record[7] & 7u, record[8], record[9]);
    for (int i = 10; i < length; ++i) printf(" %02X", record[i]);
    printf("\n");
}

// One record of RP1210_ReadMessage for a CAN client: the timestamp, the
// identifier form (0 11-bit, 1 29-bit), the identifier big-endian, data.
void PrintCanMessage(const unsigned char* record, int length, long long hostMs)
{
    // The length is tested first so that the form byte is read only if the record has one. A form
    // other than 1 is taken as 11-bit, with a two-byte identifier.
    const int idLength = length > 4 && record[4] == 1 ? 4 : 2;
    // Timestamp and form take five bytes, so the shortest record is 7 bytes for an 11-bit
    // identifier and 9 for a 29-bit one.
    if (length < 5 + idLength) {
        printf("  short record of %d bytes\n", length);
        return;
    }
    uint32_t timestamp = (uint32_t{record[0]} << 24) | (uint32_t{record[1]} << 16) | (uint32_t{record[2]} << 8) |
                         record[3];
    uint32_t id = 0;
    // Each step moves the earlier bytes up by eight bits: 07 E8 becomes 0x7E8.
    for (int i = 0; i < idLength; ++i) id = (id << 8) | record[5 + i];
    printf("  t=%10u  host %6lld ms  CAN %s %08X  data:", timestamp, hostMs, idLength == 4 ? "29-bit" : "11-bit",
           id);
    for (int i = 5 + idLength; i < length; ++i) printf(" %02X", record[i]);
    printf("\n");
}

}  // namespace

int main(int argc, char** argv)
{
    HostMilliseconds();  // the host's clock starts here
    Options options = Parse(argc, argv);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Library lib(options.library);

    lib.Get<SetPathFn>("VelkoSetDataPath")(options.dataDir.c_str());

    std::string protocol = options.protocol;
    short client = lib.Get<ClientConnectFn>("RP1210_ClientConnect")(nullptr, options.device, &protocol[0], 0, 0, 0);
    if (client > 127) {
        printf("connect of %s on device %d refused: %d %s\n", options.protocol.c_str(), options.device, client,
               ErrorText(lib, client).c_str());
        return 1;
    }
    printf("connected %s on device %d as client %d\n", options.protocol.c_str(), options.device, client);

    char apiVersion[16] = "", dllVersion[16] = "", firmware[40] = "";
    if (lib.Get<ReadDetailedVersionFn>("RP1210_ReadDetailedVersion")(client, apiVersion, dllVersion, firmware) == 0) {
        printf("API %s, library %s, adapter firmware %s\n", apiVersion, dllVersion, firmware);
    }

    short result = lib.Get<SendCommandFn>("RP1210_SendCommand")(kCommandAllFiltersPass, client, nullptr, 0);
    if (result != 0) printf("all-filters-pass: %d %s\n", result, ErrorText(lib, result).c_str());

    auto sendCommand = lib.Get<SendCommandFn>("RP1210_SendCommand");
    short watcher = -1;
    if (!options.watch.empty()) {
        std::string watched = options.watch;
        watcher = lib.Get<ClientConnectFn>("RP1210_ClientConnect")(nullptr, options.device, &watched[0], 0, 0, 0);
        if (watcher > 127) {
            printf("connect of %s on device %d refused: %d %s\n", options.watch.c_str(), options.device, watcher,
                   ErrorText(lib, watcher).c_str());
            watcher = -1;
        } else {
            printf("connected %s on device %d as client %d\n", options.watch.c_str(), options.device, watcher);
            result = sendCommand(kCommandAllFiltersPass, watcher, nullptr, 0);
            if (result != 0) printf("all-filters-pass: %d %s\n", result, ErrorText(lib, result).c_str());
        }
    }

    // Give the bus a moment after the connect: ECUs answer requests only
    // once their own address claim is through (250 ms).
    std::this_thread::sleep_for(std::chrono::milliseconds(options.settleMs));

    // A request (PGN 59904) for the requested PGN, from the host's address.
    unsigned char request[9] = {
        static_cast<unsigned char>(kPgnRequest & 0xFF), static_cast<unsigned char>((kPgnRequest >> 8) & 0xFF),
        static_cast<unsigned char>((kPgnRequest >> 16) & 0xFF), 6, kHostAddress,
        static_cast<unsigned char>(options.destination), static_cast<unsigned char>(options.requestPgn & 0xFF),
        static_cast<unsigned char>((options.requestPgn >> 8) & 0xFF),
        static_cast<unsigned char>((options.requestPgn >> 16) & 0xFF)};
    result = lib.Get<SendMessageFn>("RP1210_SendMessage")(client, reinterpret_cast<char*>(request), sizeof request, 0,
                                                           0);
    // The result of RP1210_SendMessage: 0 when the driver took the message
    // (a non-blocking send returns before the adapter has it), else the
    // error code and its name.
    printf("sent request for PGN %u to %02X: RP1210_SendMessage %d%s%s\n", options.requestPgn, options.destination,
           result, result == 0 ? " (queued for the adapter)" : " ", result == 0 ? "" : ErrorText(lib, result).c_str());

    auto readMessage = lib.Get<ReadMessageFn>("RP1210_ReadMessage");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.readMs);
    int messages = 0;
    int watched = 0;
    bool failed = false;
    while (!failed && std::chrono::steady_clock::now() < deadline && messages + watched < options.maxMessages) {
        unsigned char record[2048];
        bool idle = true;
        short length = readMessage(client, reinterpret_cast<char*>(record), sizeof record, 0);
        if (length > 0) {
            PrintJ1939Message(record, length, HostMilliseconds());
            ++messages;
            idle = false;
        } else if (length < 0) {
            printf("read: %d %s\n", length, ErrorText(lib, static_cast<short>(-length)).c_str());
            failed = true;
        }
        if (watcher >= 0 && !failed) {
            length = readMessage(watcher, reinterpret_cast<char*>(record), sizeof record, 0);
            if (length > 0) {
                PrintCanMessage(record, length, HostMilliseconds());
                ++watched;
                idle = false;
            } else if (length < 0) {
                printf("read %s: %d %s\n", options.watch.c_str(), length,
                       ErrorText(lib, static_cast<short>(-length)).c_str());
                failed = true;
            }
        }
        if (idle) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    printf("read %d messages\n", messages);
    if (watcher >= 0) {
        printf("read %d %s frames\n", watched, options.watch.c_str());
        result = lib.Get<ClientDisconnectFn>("RP1210_ClientDisconnect")(watcher);
        printf("disconnected client %d: %d\n", watcher, result);
    }

    result = lib.Get<ClientDisconnectFn>("RP1210_ClientDisconnect")(client);
    printf("disconnected client %d: %d\n", client, result);
    return result == 0 ? 0 : 1;
}
