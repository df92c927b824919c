// The protocol string a client connects with: its working copy, the K-line
// names, the options after ':' and the section of the mapping INI that
// remaps the device IDs 1 to 3.
//
// A protocol string is a protocol name, optionally followed by ':' and
// options separated by ';' or ',': "Channel=", "Baud=", "PIN=" (K-line) and
// "DiscoveryString=" (the adapter's address), for example
// "J1939:Channel=2;Baud=500".
#pragma once

#include <cstddef>

namespace velko_rp1210 {

// The working copy holds at most 254 characters and a terminator.
constexpr size_t kProtocolStringSize = 255;
// A mapping section name holds at most 63 characters and a terminator.
constexpr size_t kMappingSectionSize = 64;

// Copies protocol (at most 254 characters) into work and makes a string
// equal to "J1587" "J1708". Returns 0 for a null protocol.
int CopyProtocolString(char work[kProtocolStringSize], const char* protocol);

// How the K-line exclusion sees a protocol string, comparing its beginning
// case-sensitively: "KWP2000..." is a KWP2000-mode client; "KW2000...",
// "ISO14230..." and "ISO9141..." are ISO9141-mode clients.
enum KLineName { kNoKLineName = 0, kKwp2000Name = 1, kIso9141Name = 2 };
KLineName KLineNameOf(const char* protocol);

// Cuts the working string at its first ':' and then at its first "_PIN",
// and turns "IESCAN" into "CAN".
void CutProtocolOptions(char* work);

// The mapping INI section of a protocol string on a device ID:
//   no ':'   "<string>.<id>.1"
//   options  "<name>.<id>.<Channel or 1>[.<Baud>][.PIN<pin>]"
// (the Baud value ends at the first ';' after it when no ',' follows, and
// the name is cut at its first ','; ".PIN" only for KWP2000 and ISO9141
// strings). A "DiscoveryString=" option is stored for the links
// (discovery_address.h). Returns 1 with the name in out; 0 when the
// discovery address does not read or the name would not fit in size - 1
// characters.
int BuildMappingSectionName(const char* protocol, int deviceId, char* out, size_t size);

}  // namespace velko_rp1210
