/*
 * Turns gathered adapter announcements into comma-separated discovery entries. WiFiDev_Discovery
 * walks the slots of kEntrySize bytes and rewrites each in place, passing a copy of its text to
 * DiscoveryEntryFromAnnouncement. That function cuts the text at kFieldSeparator and joins the
 * wanted fields through Append, which clips a long result instead of overrunning out.
 */
#include "links/wifi/wifi_discovery.h"

#include <cstdint>
#include <cstring>

#include "links/wifi/wifi_scan_request.h"
#include "portability/platform_log.h"

namespace velko_wifi {

namespace {

struct Field {
    const char* start;
    size_t length;
};

// Appends length bytes to out while room is left (the last byte of out
// stays for the NUL); returns the new position.
size_t Append(char* out, size_t size, size_t at, const char* text, size_t length)
{
    for (size_t i = 0; i < length && at + 1 < size; ++i) {
        out[at++] = text[i];
    }
    return at;
}

}  // namespace

bool DiscoveryEntryFromAnnouncement(const char* text, char* out, size_t size)
{
    if (text == nullptr || out == nullptr || size == 0) {
        return false;
    }
    const size_t length = strnlen(text, kEntrySize - 1);
    Field fields[5] = {};
    int count = 0;
    size_t start = 0;
    // The end of the text closes a field too, so i runs up to length inclusive. Two separators in
    // a row give an empty field that still counts, and anything past the fifth field is ignored.
    for (size_t i = 0; i <= length && count < 5; ++i) {
        if (i == length || static_cast<uint8_t>(text[i]) == kFieldSeparator) {
            fields[count].start = text + start;
            fields[count].length = i - start;
            ++count;
            start = i + 1;
        }
    }
    if (count < 5) {
        return false;
    }
    size_t at = 0;
    at = Append(out, size, at, fields[2].start, fields[2].length);
    at = Append(out, size, at, ",", 1);
    // An empty field 5 gives "1".
    const char* flag = fields[4].length > 0 && fields[4].start[0] == '0' ? "0" : "1";
    at = Append(out, size, at, flag, 1);
    at = Append(out, size, at, ",", 1);
    at = Append(out, size, at, fields[0].start, fields[0].length);
    out[at] = '\0';
    return true;
}

int WiFiDev_Discovery(Rp1210Discovery* request, RP1210DiscoveryResult* result)
{
    uint8_t* entries = nullptr;
    const int count = GatherAnnouncements(request, result, ListenMode::kDiscovery, &entries);
    if (count < 0) {
        return count;  // -1, or the port's negated error code
    }
    for (int i = 0; i < count; ++i) {
        char* entry = reinterpret_cast<char*>(entries + kEntrySize * static_cast<size_t>(i));
        char copy[kEntrySize];
        // The fields point into the source text while the entry is being written, so the source
        // must be a separate buffer.
        std::memcpy(copy, entry, kEntrySize);
        copy[kEntrySize - 1] = '\0';
        std::memset(entry, 0, kEntrySize);
        DiscoveryEntryFromAnnouncement(copy, entry, kEntrySize);
        __android_log_print(ANDROID_LOG_INFO, "debug_tag", "%s", entry);
    }
    return count;
}

}  // namespace velko_wifi
