// The identity a Bluetooth adapter sends on a new connection, and the other
// fixed byte sequences of the identification exchange.
//
// The part of the identity text that counts starts at its first '(': it must
// hold "VehicleAdapter" and the class name of the adapter family; the
// firmware version is the decimal number 10 characters after the start of
// the class name, the serial number the 8 characters after the first
// backslash. Every field must lie inside the bytes read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velko_bt {

// Sent by the adapter instead of its identity.
extern const uint8_t kRefusalBytes[9];
// The adapter is ready (type 10, adapter protocol 0, length 1, data 03).
extern const uint8_t kAdapterReadyBytes[5];
// The link asks for the identity again (type 2, adapter protocol 0, data 05).
extern const uint8_t kIdentityRequestBytes[5];

// The class names of a family in the order they are tried (family 5 has
// two); null for a family without one.
const char* const* FamilyClassNames(int family);
// The name pattern of the family's paired adapters; null for another family.
const char* PairedNamePattern(int family);
// RFCOMM channel of the family: 5 for 4 to 6, else 1.
uint8_t RfcommChannel(int family);

struct BtIdentity {
    bool valid;
    bool hasVersion;
    double firmwareVersion;
    bool hasSerial;
    char serial[9];
};

// Reads count bytes of an identity text (not necessarily terminated).
BtIdentity ParseBtIdentity(const char* text, size_t count, int family);

// Where the adapter's answer to a new connection ends in the count bytes
// read so far: after the refusal, after the adapter-ready message sent in
// place of the identity, after the ')' that closes the identity text from
// its first '(', or, for an identity without it, where the adapter-ready
// message follows the text. 0 while the answer may go on.
size_t BtAnswerEnd(const uint8_t* bytes, size_t count);

}  // namespace velko_bt
