// Listening for the UDP announcements of WiFi adapters: the common loop of
// the WiFi scan and the adapter discovery.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velko_wifi {

// Size of one scan or discovery entry; an entry holds a text of at most 255
// characters and its NUL.
constexpr size_t kEntrySize = 256;
// The longest datagram read at once.
constexpr size_t kDatagramMax = 512;

enum class ListenMode {
    kScan,       // every datagram of 2 to 255 bytes is an entry
    kDiscovery,  // only announcements with at least five fields
};

// Fields of an announcement are separated by this byte.
constexpr uint8_t kFieldSeparator = 0x01;

// Number of fields of the announcement text (up to its first NUL, at most
// length bytes).
int AnnouncementFieldCount(const uint8_t* text, size_t length);

// Takes one received datagram of length bytes into entries, which hold
// count entries and room for one more: it becomes entry count unless it is
// too long (256 bytes or more), too short (below 2), a duplicate, or, in
// discovery, an announcement of fewer than five fields. Returns the new
// number of entries.
int StoreAnnouncement(uint8_t* entries, int count, const uint8_t* datagram, size_t length, ListenMode mode);

// Listens on the UDP port for timeoutSec seconds or until maxEntries entries
// are stored in entries (maxEntries blocks of 256 bytes, already cleared by
// the caller). A datagram whose first length - 2 bytes equal the start of a
// stored entry is a duplicate. Returns the number of entries stored, or at
// once, without listening, the negated RP1210 code of a port that cannot be
// had: -230 ("ERR_COMM_DEVICE_IN_USE") when another socket holds it, -275
// ("ERR_OPENING_PORT") for any other failure.
int ListenForAnnouncements(int port, int timeoutSec, uint8_t* entries, int maxEntries, ListenMode mode);

}  // namespace velko_wifi
