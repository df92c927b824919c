// The upload exchange of a firmware image against a scripted adapter: the
// header, the blocks and their answers, the adapter-ready message before the
// header's answer, and a failure at each step.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "links/bluetooth/bt_firmware_image.h"
#include "links/bluetooth/bt_firmware_status.h"
#include "links/bluetooth/bt_firmware_upload.h"
#include "support/log_capture_scope.h"

using namespace velko_bt;
using Bytes = std::vector<uint8_t>;

namespace {

// An adapter that answers each write from a script: the bytes queued for
// reading after the n-th write, and the writes it cuts short. It records
// every write and the progress value seen at each.
class ScriptedAdapter : public IFirmwareChannel {
public:
    std::vector<Bytes> answers;       // answers[i] follows write i
    int shortWrite = -1;              // this write is cut short
    std::vector<Bytes> writes;
    std::vector<int32_t> progressAtWrite;

    void Stale(const Bytes& bytes) { m_readable.insert(m_readable.end(), bytes.begin(), bytes.end()); }

    int Send(const uint8_t* data, int length, uint32_t) override
    {
        const size_t index = writes.size();
        progressAtWrite.push_back(g_fw_completed.load());
        writes.emplace_back(data, data + length);
        // The discard must have emptied what was there before.
        if (index == 0) m_staleLeft = m_readable.size();
        if (index < answers.size()) m_readable.insert(m_readable.end(), answers[index].begin(), answers[index].end());
        return static_cast<int>(index) == shortWrite ? length - 1 : length;
    }

    int Read(uint8_t* buffer, int length, int) override
    {
        int got = 0;
        while (got < length && !m_readable.empty()) {
            buffer[got++] = m_readable.front();
            m_readable.pop_front();
        }
        return got;
    }

    size_t StaleLeftAtHeader() const { return m_staleLeft; }

private:
    std::deque<uint8_t> m_readable;
    size_t m_staleLeft = 0;
};

// An adapter that never falls silent: every read gives a byte.
class ChatteringAdapter : public IFirmwareChannel {
public:
    std::vector<Bytes> writes;
    int Send(const uint8_t* data, int length, uint32_t) override
    {
        writes.emplace_back(data, data + length);
        return length;
    }
    int Read(uint8_t* buffer, int length, int) override
    {
        if (length < 1) return 0;
        buffer[0] = 0x55;
        return 1;
    }
};

Bytes Image(size_t size)
{
    Bytes image(size);
    for (size_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>(i * 7 + 1);
    return image;
}

}  // namespace

TEST(BtFirmwareUpload, SendsTheHeaderAndTheImageInAcknowledgedBlocks)
{
    const Bytes image = Image(1200);
    ScriptedAdapter adapter;
    adapter.Stale({0x55, 0x01, 0x02});
    adapter.answers = {{0x0A, 0x00, 0x01, 0x00, 0x03, 0x00}, {0}, {0}, {0}};
    ASSERT_TRUE(UploadImage(adapter, image.data(), image.size(), kUploadModeA));

    EXPECT_EQ(adapter.StaleLeftAtHeader(), 0u);
    ASSERT_EQ(adapter.writes.size(), 4u);
    EXPECT_EQ(adapter.writes[0], (Bytes{4, 0x00, 0x00, 0x04, 0xB0}));
    EXPECT_EQ(adapter.writes[1], Bytes(image.begin(), image.begin() + 500));
    EXPECT_EQ(adapter.writes[2], Bytes(image.begin() + 500, image.begin() + 1000));
    EXPECT_EQ(adapter.writes[3], Bytes(image.begin() + 1000, image.end()));
    // Each block goes out once the one before it is acknowledged.
    EXPECT_EQ(adapter.progressAtWrite, (std::vector<int32_t>{0, 0, 500, 1000}));
    EXPECT_EQ(g_fw_completed.load(), 1200);
}

TEST(BtFirmwareUpload, AnImageOfWholeBlocksEndsWithAFullBlock)
{
    const Bytes image = Image(1000);
    ScriptedAdapter adapter;
    adapter.answers = {{0}, {0}, {0}};
    ASSERT_TRUE(UploadImage(adapter, image.data(), image.size(), kUploadModeDefault));
    ASSERT_EQ(adapter.writes.size(), 3u);
    EXPECT_EQ(adapter.writes[0], (Bytes{3, 0x00, 0x00, 0x03, 0xE8}));
    EXPECT_EQ(adapter.writes[2].size(), 500u);
}

TEST(BtFirmwareUpload, FailsAtEachStepWithItsReason)
{
    struct Case {
        std::vector<Bytes> answers;
        int shortWrite;
        size_t writes;       // writes made before the failure
        int32_t completed;   // bytes acknowledged when it ended
        const char* logged;  // the reason logged; null for none
        const char* what;
    };
    const Case cases[] = {
        {{}, 0, 1, 0, nullptr, "header cut short"},
        {{}, -1, 1, 0, "0 bytes read, must have timed out", "no answer to the header"},
        {{{1}}, -1, 1, 0, nullptr, "header refused"},
        {{{0x0A, 0x00, 0x01}}, -1, 1, 0, nullptr, "adapter-ready message cut off"},
        {{{0x0A, 0x00, 0x01, 0x00, 0x03}}, -1, 1, 0, nullptr, "no answer after the adapter-ready message"},
        {{{0x0A, 0x00, 0x01, 0x00, 0x03, 0x15}}, -1, 1, 0, nullptr, "header refused after the ready message"},
        {{{0}, {0}}, 2, 3, 500, "SendDataBlock failed", "second block cut short"},
        {{{0}, {0x15}}, -1, 2, 0, "DEV_NAK", "first block refused"},
        {{{0}, {0}, {0}, {0x15}}, -1, 4, 1000, "DEV_NAK", "last block refused"},
        {{{0}, {0}}, -1, 3, 500, nullptr, "no answer to the second block"},
    };
    const Bytes image = Image(1200);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        velko_test::LogCaptureScope log;
        ScriptedAdapter adapter;
        adapter.answers = c.answers;
        adapter.shortWrite = c.shortWrite;
        EXPECT_FALSE(UploadImage(adapter, image.data(), image.size(), kUploadModeDefault));
        EXPECT_EQ(adapter.writes.size(), c.writes);
        EXPECT_EQ(g_fw_completed.load(), c.completed);
        const std::vector<std::string> lines = log.Texts("RP1210_TEST");
        if (c.logged == nullptr) {
            EXPECT_TRUE(lines.empty());
        } else {
            EXPECT_EQ(lines, std::vector<std::string>{c.logged});
        }
    }
}

TEST(BtFirmwareUpload, RefusesAnEmptyImageWithoutWriting)
{
    ScriptedAdapter adapter;
    EXPECT_FALSE(UploadImage(adapter, nullptr, 0, kUploadModeDefault));
    EXPECT_TRUE(adapter.writes.empty());
}

TEST(BtFirmwareUpload, AnAdapterThatNeverFallsSilentEndsTheDiscardAndFailsTheHeader)
{
    const Bytes image = Image(600);
    ChatteringAdapter adapter;
    EXPECT_FALSE(UploadImage(adapter, image.data(), image.size(), kUploadModeDefault));
    ASSERT_EQ(adapter.writes.size(), 1u);
    EXPECT_EQ(adapter.writes[0], (Bytes{3, 0x00, 0x00, 0x02, 0x58}));
}
