// The driver's own ioctls, answered by the API core without a client:
//
//   0x20000 read the WiFi adapter's IP address setting     (output Rp1210IpAddress)
//   0x20001 write it                                        (input Rp1210IpAddress)
//   0x20002 listen for WiFi adapters and list their answers (Rp1210WifiScan, RP1210WifiScanResult)
//   0x20003 list paired Bluetooth, then discovered WiFi adapters (Rp1210Discovery, RP1210DiscoveryResult)
//   0x20004 firmware-update progress                        (output Rp1210FirmwareStatus)
//   0x20006 the adapter family's 32-bit type code           (output uint32_t)
//
// 0x20005, the firmware update, goes to the client like every other ID.
// A record the ioctl needs that is null gives 601 and nothing is done; the
// one exception is 0x20006, whose null output gives 129.
#pragma once

namespace velko_rp1210 {

// True for the IDs above.
bool IsVendorIoctl(unsigned long id);

// Runs a vendor ioctl for the current adapter family; writes its own log
// lines ("Set ip_v...", "Scan wifi ...", "Scan discovery ...") when a client
// log exists. 0, 600 when the WiFi link refuses an IP setting, 601 for a
// missing record.
short VendorIoctl(unsigned long id, void* input, void* output);

}  // namespace velko_rp1210
