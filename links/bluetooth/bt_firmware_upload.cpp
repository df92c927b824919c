#include "links/bluetooth/bt_firmware_upload.h"

#include <cstdint>

#include "links/bluetooth/bt_firmware_status.h"
#include "portability/monotonic_deadline.h"
#include "portability/platform_log.h"

namespace velko_bt {

namespace {
const char kTag[] = "RP1210_TEST";
// How long the discard before the header waits for each further byte, and
// how long it goes on at most: an adapter that never falls silent does not
// hold the update (and the send lock it holds) for ever.
constexpr int kDiscardReadMs = 1;
constexpr int64_t kDiscardLimitMs = 1000;
// The 4 bytes after the lead of an adapter-ready message.
constexpr int kReadyRestSize = 4;

// One byte within the answer time; false when none came.
bool ReadAnswerByte(IFirmwareChannel& channel, uint8_t* byte)
{
    return channel.Read(byte, 1, kUploadAnswerReadMs) == 1;
}

bool ReadHeaderAnswer(IFirmwareChannel& channel)
{
    uint8_t byte = 0;
    if (!ReadAnswerByte(channel, &byte)) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "0 bytes read, must have timed out");
        return false;
    }
    if (byte == kUploadReadyLead) {
        for (int i = 0; i < kReadyRestSize; ++i) {
            if (!ReadAnswerByte(channel, &byte)) {
                return false;
            }
        }
        if (!ReadAnswerByte(channel, &byte)) {
            return false;
        }
    }
    return byte == 0;
}
}  // namespace

bool UploadImage(IFirmwareChannel& channel, const uint8_t* image, size_t size, uint8_t mode)
{
    if (image == nullptr || size == 0 || size > INT32_MAX) {
        return false;
    }
    g_fw_completed.store(0);
    uint8_t discard = 0;
    const timespec discardEnd = MonotonicDeadline(kDiscardLimitMs);
    while (channel.Read(&discard, 1, kDiscardReadMs) > 0 && MonotonicMillisecondsLeft(discardEnd) > 0) {
    }
    const uint32_t size32 = static_cast<uint32_t>(size);
    const uint8_t header[5] = {mode, static_cast<uint8_t>(size32 >> 24), static_cast<uint8_t>(size32 >> 16),
                               static_cast<uint8_t>(size32 >> 8), static_cast<uint8_t>(size32)};
    if (channel.Send(header, sizeof(header), kUploadHeaderSendMs) < static_cast<int>(sizeof(header))) {
        return false;
    }
    if (!ReadHeaderAnswer(channel)) {
        return false;
    }
    size_t done = 0;
    while (done < size) {
        const size_t block = size - done < kUploadBlockSize ? size - done : kUploadBlockSize;
        if (channel.Send(image + done, static_cast<int>(block), kUploadBlockSendMs) < static_cast<int>(block)) {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "SendDataBlock failed");
            return false;
        }
        uint8_t answer = 0;
        if (!ReadAnswerByte(channel, &answer)) {
            return false;
        }
        if (answer != 0) {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "DEV_NAK");
            return false;
        }
        done += block;
        g_fw_completed.store(static_cast<int32_t>(done));
    }
    return true;
}

}  // namespace velko_bt
