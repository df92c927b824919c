// The upload of a firmware image to a Bluetooth adapter of the families 4
// to 6, over the adapter's byte stream: what the adapter sent before is
// discarded, a 5-byte header [mode][size, big-endian] goes out and is
// answered (an adapter-ready message may come first, then a 0 byte), and
// the image follows in blocks of kUploadBlockSize bytes, each answered by
// one byte: 0 accepts it, any other value refuses it and ends the upload.
//
// The caller gives the stream as an IFirmwareChannel and must keep every
// other writer off it from the header to the last answer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velko_bt {

constexpr size_t kUploadBlockSize = 500;
constexpr uint32_t kUploadHeaderSendMs = 1000;
constexpr uint32_t kUploadBlockSendMs = 3000;
constexpr int kUploadAnswerReadMs = 4000;
// The byte that opens an adapter-ready message before the header's answer.
constexpr uint8_t kUploadReadyLead = 0x0A;

class IFirmwareChannel {
public:
    virtual ~IFirmwareChannel() = default;
    // Writes length bytes; the bytes written (fewer on a failure).
    virtual int Send(const uint8_t* data, int length, uint32_t timeoutMs) = 0;
    // Reads up to length bytes within timeoutMs; 0 when none came.
    virtual int Read(uint8_t* buffer, int length, int timeoutMs) = 0;
};

// Runs the exchange for the image of size bytes with the given header mode,
// storing the bytes acknowledged so far in g_fw_completed. True once every
// block is accepted. On a failure it writes the reason to the log ("0 bytes
// read, must have timed out", "SendDataBlock failed" or "DEV_NAK") and
// returns false; the caller sets the status.
bool UploadImage(IFirmwareChannel& channel, const uint8_t* image, size_t size, uint8_t mode);

}  // namespace velko_bt
