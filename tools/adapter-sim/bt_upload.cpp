// The Bluetooth adapter's side of a firmware upload (families 4 to 6): the
// header, the blocks and their answers, the new version after a restart,
// and a failure at any step.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "adapter_sim_impl.h"

namespace velko_sim {

namespace {
constexpr size_t kHeaderSize = 5;
constexpr size_t kBlockSize = 500;
// Counted from the first image byte after the header, so the version field covers image bytes 80
// to 99.
constexpr size_t kVersionOffset = 80;
constexpr size_t kVersionFieldSize = 20;
const Bytes kAccept = {0x00};
const Bytes kRefuseHeader = {0x01};
const Bytes kRefuseBlock = {0x15};
const Bytes kReady = {0x0A, 0x00, 0x01, 0x00, 0x03};
}  // namespace

// Runs on the thread with m_mutex held. BtFeed passes whatever lies beyond the returned count to
// the message parser, which happens when the last accepted block disarms the upload in the middle
// of the input. A header split across reads resumes, because its bytes wait in m_btUpload.image.
size_t AdapterSim::Impl::BtUploadFeed(const uint8_t* data, size_t length)
{
    using Fail = BtUploadPlan::Fail;
    BtUploadRecord& up = m_btUpload;
    size_t used = 0;
    while (used < length && m_btUploadArmed) {
        if (m_btUploadStopped) {
            // Claiming every byte keeps it from the message parser. The upload stays armed, so
            // this lasts until a new connection or the next ExpectBtUpload.
            return length;  // the adapter stopped listening
        }
        if (!up.headerSeen) {
            up.image.push_back(data[used++]);  // the header collects here first
            if (up.image.size() < kHeaderSize) continue;
            up.mode = up.image[0];
            // High byte first: 03 00 00 04 B0 gives mode 3 and size 1200. The casts keep a first
            // byte of 80 or more from being shifted into the sign bit of an int.
            up.size = (uint32_t{up.image[1]} << 24) | (uint32_t{up.image[2]} << 16) | (uint32_t{up.image[3]} << 8) |
                      up.image[4];
            // From here image holds only the payload, which the size comparison and kVersionOffset
            // rely on. With image empty again, headerSeen is what tells BtFeed that the upload is
            // under way.
            up.image.clear();
            up.headerSeen = true;
            up.messagesBefore = m_messages.size();
            Log("adapter-sim: upload header, mode " + std::to_string(up.mode) + ", " + std::to_string(up.size) +
                " bytes");
            if (m_btUploadPlan.fail == Fail::kHeaderSilent) {
                m_btUploadStopped = true;
            } else if (m_btUploadPlan.fail == Fail::kHeaderRefused) {
                OutputRaw(kRefuseHeader, NowMs());
                m_btUploadStopped = true;
            } else {
                if (m_btUploadPlan.readyFirst) OutputRaw(kReady, NowMs());
                OutputRaw(kAccept, NowMs());
            }
            m_changed.notify_all();
            continue;
        }
        const size_t remaining = up.size - up.image.size();
        const size_t block = remaining < kBlockSize ? remaining : kBlockSize;
        const size_t take = std::min(length - used, block - m_btUploadBlockFill);
        up.image.insert(up.image.end(), data + used, data + used + take);
        used += take;
        m_btUploadBlockFill += take;
        if (m_btUploadBlockFill < block) continue;
        const size_t index = up.blockSizes.size();
        m_btUploadBlockFill = 0;
        const bool failing = index == m_btUploadPlan.failBlock;
        // A silently failed block leaves its bytes in image but no entry in blockSizes; a refused
        // one is entered before its answer goes out.
        if (failing && m_btUploadPlan.fail == Fail::kBlockSilent) {
            m_btUploadStopped = true;
            continue;
        }
        up.blockSizes.push_back(block);
        if (failing && m_btUploadPlan.fail == Fail::kBlockRefused) {
            OutputRaw(kRefuseBlock, NowMs());
            m_btUploadStopped = true;
            continue;
        }
        if (index == m_btUploadPlan.holdBlock) {
            // Bytes the driver sends before the answer count as the image's,
            // so that they show when it is compared.
            m_btUploadHeld = true;
            m_changed.notify_all();
            continue;
        }
        BtUploadAccept();
    }
    return used;
}

// Called with m_mutex held, by BtUploadFeed or, for a held block, by ReleaseBtUpload.
void AdapterSim::Impl::BtUploadAccept()
{
    BtUploadRecord& up = m_btUpload;
    OutputRaw(kAccept, NowMs());
    if (up.image.size() == up.size) {
        up.complete = true;
        m_btUploadArmed = false;
        // An image under 100 bytes has no complete version field, so the old version stays and
        // nothing is read past the end.
        if (m_btUploadPlan.fail != BtUploadPlan::Fail::kKeepOldVersion &&
            up.size >= kVersionOffset + kVersionFieldSize) {
            const char* field = reinterpret_cast<const char*>(up.image.data() + kVersionOffset);
            // The text may fill all 20 bytes without a terminating zero, hence the bounded length.
            // BtIdentityText uses it for the next identity unless m_options.identity is set.
            m_options.firmwareVersion.assign(field, strnlen(field, kVersionFieldSize));
        }
        Log("adapter-sim: upload complete, restarting with version " + m_options.firmwareVersion);
    }
    m_changed.notify_all();
}

// Replacing the record matters: a headerSeen left from an earlier upload would make BtFeed take
// the next bytes as image data.
void AdapterSim::ExpectBtUpload(const BtUploadPlan& plan)
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    m_impl->m_btUploadArmed = true;
    m_impl->m_btUploadPlan = plan;
    m_impl->m_btUpload = BtUploadRecord{};
    m_impl->m_btUploadBlockFill = 0;
    m_impl->m_btUploadStopped = false;
    m_impl->m_btUploadHeld = false;
}

BtUploadRecord AdapterSim::BtUpload() const
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    return m_impl->m_btUpload;
}

// Returns at once if the upload is already complete; one stopped by a planned failure runs into
// the timeout and gives false.
bool AdapterSim::WaitForBtUploadComplete(int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_impl->m_mutex);
    return m_impl->m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                      [&] { return m_impl->m_btUpload.complete; });
}

bool AdapterSim::WaitForBtUploadHeld(int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_impl->m_mutex);
    return m_impl->m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                      [&] { return m_impl->m_btUploadHeld; });
}

// Without a held block this does nothing, so a second call sends no extra answer.
void AdapterSim::ReleaseBtUpload()
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    if (!m_impl->m_btUploadHeld) return;
    m_impl->m_btUploadHeld = false;
    m_impl->BtUploadAccept();
    // The answer was queued from the caller's thread, so the simulator's thread must be woken to
    // write it.
    m_impl->Wake();
}

}  // namespace velko_sim
