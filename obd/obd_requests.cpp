// The request side of the OBD engine: the request frames handed to the
// vehicle link, the request of every client command in its OBD (SAE J1979)
// and WWH-OBD (UDS) forms, and the current-data, freeze-frame and
// keep-alive requests of the DID query timer.
#include <cstring>
#include <vector>

#include "core/device.h"
#include "core/physical_device.h"
#include "obd/obd_engine.h"
#include "portability/dmonitor.h"

namespace velko_rp1210 {

namespace {

constexpr unsigned int kPutFrameTimeoutMs = 3000;
// Request frame: header, then [7..12] the addressing bytes, then the request.
constexpr size_t kRequestOffset = 13;
// Requests on J1850 and K-line carry at most 7 bytes.
constexpr int16_t kMaxSerialRequest = 7;
constexpr uint8_t kTesterAddress = 0xF1;
constexpr uint8_t kAltTesterAddress = 0xF9;

// An identifier counts as 29-bit when bit 28 is set or when it does not fit in 11 bits, so 0x7DF
// gives false and 0x18DB33F1 gives true. The result sets the frame's identifier-type byte and
// decides whether the low byte can be replaced by the alternative tester address.
bool Is29Bit(uint32_t identifier)
{
    return (identifier & 0x10000000u) != 0 || identifier > 0x7FF;
}

}  // namespace

// ---------------------------------------------------------------------------
// Transmit

bool COBDDLL::Transmit_ISO15765RequestMessage(uint32_t identifier, const uint8_t* request, int16_t length)
{
    if (request == nullptr || length < 1) {
        return false;
    }
    // The buffer is sized from the request, so nothing is cut here. It belongs to this call and is
    // gone when the method returns.
    std::vector<uint8_t> frame(kRequestOffset + static_cast<size_t>(length));
    frame[0] = kFrameData;
    frame[1] = RP1210_ISO15765;
    // The length field counts what follows the first four bytes: nine header bytes plus the
    // request. A 2-byte request makes a 15-byte frame and the value 11, stored high byte first.
    const size_t value = static_cast<size_t>(length) + 9;
    frame[2] = static_cast<uint8_t>(value >> 8);
    frame[3] = static_cast<uint8_t>(value);
    frame[4] = static_cast<uint8_t>(m_deviceIds[0]);
    frame[5] = kEngineClientId;
    // Never 0xFE: a received frame with that handle completes every pending
    // transmit of the slot.
    frame[6] = static_cast<uint8_t>(m_txSequence.fetch_add(1) % 254);
    frame[7] = Is29Bit(identifier) ? 1 : 0;
    PutBe32(&frame[8], identifier);
    frame[12] = 0xFF;
    memcpy(&frame[kRequestOffset], request, static_cast<size_t>(length));
    short result;
    {
        // The null test and the send share one hold of m_csLink, so code that changes m_pLink
        // under the same lock cannot slip in between them.
        DMonitor hold(m_csLink);
        if (m_pLink == nullptr) {
            return false;
        }
        result = m_pLink->PutFrame(reinterpret_cast<FrameHdr*>(frame.data()), kPutFrameTimeoutMs);
    }
    if (result < 0) {
        return false;
    }
    // Reached only when the link took the frame. A missing link or a negative result returns
    // earlier and leaves the event as it was.
    m_evIdle.Reset();
    return true;
}

// Chooses the frame layout from the active protocol. ISO 15765 only needs an identifier here and
// is handed on to Transmit_ISO15765RequestMessage; J1850, ISO 9141 and KWP2000 get a three-byte
// header built in place. Other protocols return false without sending.
bool COBDDLL::Transmit_ProtocolSpecificRequestMsg(const uint8_t* request, int16_t length, bool physical)
{
    if (request == nullptr || length < 1) {
        return false;
    }
    // Read once, so that the checks below and the protocol byte in the frame agree even if
    // m_protocol changes meanwhile.
    const int32_t protocol = m_protocol.load();
    if (protocol == RP1210_ISO15765) {
        uint32_t identifier;
        {
            // The request builders run with m_csStatus already held, so this lock has to be able
            // to nest on one thread. It guards the identifier and m_altTester together and is
            // released before the transmit method takes m_csLink.
            DMonitor hold(m_csStatus);
            identifier = physical ? m_physicalId : m_functionalId;
            // The alternative tester address exists only in 29-bit physical
            // identifiers (0x18DAxxF1 becomes 0x18DAxxF9).
            if (physical && m_altTester && Is29Bit(identifier)) {
                identifier = (identifier & ~0xFFu) | kAltTesterAddress;
            }
        }
        return Transmit_ISO15765RequestMessage(identifier, request, length);
    }
    if (protocol != RP1210_J1850_VPW && protocol != RP1210_J1850_PWM && protocol != RP1210_ISO9141 &&
        protocol != RP1210_KWP2000) {
        return false;
    }
    // The two K-line protocols may send only once the bus is kBusReady. J1850 has no such
    // condition.
    if ((protocol == RP1210_ISO9141 || protocol == RP1210_KWP2000) && m_busState.load() != kBusReady) {
        return false;
    }
    // A longer request is cut, not refused: the 8-byte mode 05 request leaves as 7 bytes, losing
    // only a trailing zero.
    const int16_t n = length < kMaxSerialRequest ? length : kMaxSerialRequest;
    uint8_t frame[kRequestOffset + kMaxSerialRequest] = {};
    frame[0] = kFrameData;
    frame[1] = static_cast<uint8_t>(protocol);
    frame[2] = 0;
    // At most 7 + 9 = 16, so one byte is enough and the high byte stays 0.
    frame[3] = static_cast<uint8_t>(n + 9);
    frame[4] = static_cast<uint8_t>(m_currentDeviceId.load());
    frame[5] = kEngineClientId;
    frame[6] = static_cast<uint8_t>(m_txSequence.fetch_add(1) % 254);
    frame[7] = 3;  // header length
    frame[8] = 0;
    frame[9] = static_cast<uint8_t>(n);
    uint8_t target;
    {
        DMonitor hold(m_csStatus);
        target = m_primaryAddress;
    }
    if (protocol == RP1210_KWP2000) {
        // The format byte carries the request length in its low bits: a 2-byte request gives 0xC2.
        // As n never exceeds 7, the mask loses nothing.
        frame[10] = static_cast<uint8_t>(0xC0 + (n & 7));
        frame[11] = 0x33;
    } else if (physical) {
        frame[10] = 0xC4;
        frame[11] = target;
    } else {
        // Functional requests differ by bus only in the first header byte: 0x61 on J1850 PWM, 0x68
        // on J1850 VPW and ISO 9141. Both go to 0x6A.
        frame[10] = protocol == RP1210_J1850_PWM ? 0x61 : 0x68;
        frame[11] = 0x6A;
    }
    frame[12] = kTesterAddress;
    memcpy(&frame[kRequestOffset], request, static_cast<size_t>(n));
    short result;
    {
        DMonitor hold(m_csLink);
        if (m_pLink == nullptr) {
            return false;
        }
        result = m_pLink->PutFrame(reinterpret_cast<FrameHdr*>(frame), kPutFrameTimeoutMs);
    }
    // The link answers 0 when the frame counts as sent at once, or its size.
    if (result < 0) {
        return false;
    }
    m_evIdle.Reset();
    return true;
}

void COBDDLL::SendStatusRequest(OBD_CommandStatus& status, const uint8_t* request, int16_t length, bool physical,
                                int16_t timeout)
{
    m_pInFlight = &status;
    status.timeout = timeout;
    const bool sent = Transmit_ProtocolSpecificRequestMsg(request, length, physical);
    // Sent whether or not the adapter took it: a refused request ends by
    // its time-out.
    status.state = OBD_CommandStatus::kSent;
    status.unsent = false;
    if (!sent && BusFailed()) {
        // No K-line bus to send on: the command fails now, as failed.
        status.unsent = true;
        status.timeout = 0;
        status.state = OBD_CommandStatus::kFailed;
    }
}

// ---------------------------------------------------------------------------
// Request builders (engine thread, m_csStatus held)

void COBDDLL::ClearDtcTable()
{
    // Count, byte total and contents are cleared together. Each handler that starts a new DTC read
    // calls this first, because the record size may change between 2 and 3 bytes from one read to
    // the next.
    m_dtcCount = 0;
    m_dtcBytes = 0;
    memset(m_dtcTable, 0, sizeof m_dtcTable);
}

void COBDDLL::Handle_RequestDTCs_Command()
{
    ClearDtcTable();
    m_readDtcs.replyCounter = 0;
    const uint8_t kind = m_readDtcs.params[0];
    const bool wwh = IsWwh();
    const bool iso = OnIso15765();
    // Records take 3 bytes on a WWH link or when m_replyFormat is 1, otherwise 2.
    // Handle_ServerQuery_Command sets that format with its sub-command 4.
    m_dtcRecordSize = static_cast<uint8_t>(wwh || m_replyFormat == 1 ? 3 : 2);
    // Counts kind 2 reads on ISO 15765 for as long as m_kwpServiceSeen is false, and stops at 4.
    // The mode 17 and mode 18 handlers raise the same counter.
    if (kind == 2 && iso && !m_kwpServiceSeen && m_dtcRetryCount < 4) {
        ++m_dtcRetryCount;
    }
    const int16_t timeout = m_stdTimeout.load();
    const int32_t state = m_linkState.load();
    // Until an OBD or WWH link is established, service 0x03 is sent whatever kind was asked for.
    if (state != kObdLink && state != kWwhLink) {
        const uint8_t request[] = {0x03};
        SendStatusRequest(m_readDtcs, request, 1, false, timeout);
        return;
    }
    if (wwh) {
        // The kind changes only the fourth byte, the status mask: 0x0C by default, 0x08 for kind
        // 2, 0x04 for kind 3. Kind 4 uses sub-function 0x55 instead and ends after the third byte,
        // so the mask and severity bytes stay unsent.
        uint8_t request[5] = {0x19, 0x42, 0x33, 0x0C, 0x1E};
        int16_t length = 5;
        if (kind == 2) {
            request[3] = 0x08;
        } else if (kind == 3) {
            request[3] = 0x04;
        } else if (kind == 4) {
            request[1] = 0x55;
            length = 3;
        }
        SendStatusRequest(m_readDtcs, request, length, false, timeout);
        return;
    }
    if (kind == 4 && !iso) {
        // Permanent DTCs have no request on J1850 and K-line: the command
        // ends at once with the empty reply of its kind.
        m_readDtcs.state = OBD_CommandStatus::kDone;
        return;
    }
    uint8_t service = 0x03;
    if (kind == 2) {
        service = 0x13;
    } else if (kind == 3) {
        service = 0x07;
    } else if (kind == 4) {
        service = 0x0A;
    }
    // Kind 2 is the only one addressed physically, to a single ECU; the others go out
    // functionally.
    SendStatusRequest(m_readDtcs, &service, 1, kind == 2, timeout);
}

void COBDDLL::ClearDiagnosticDTCs()
{
    if (IsWwh()) {
        // The UDS clear service names a group of DTCs in three bytes, here 0xFFFF33, while OBD
        // mode 04 is a single byte without parameters.
        const uint8_t request[] = {0x14, 0xFF, 0xFF, 0x33};
        SendStatusRequest(m_clearDtcs, request, sizeof request, false, m_stdTimeout.load());
    } else {
        const uint8_t request[] = {0x04};
        SendStatusRequest(m_clearDtcs, request, sizeof request, false, m_stdTimeout.load());
    }
}

void COBDDLL::SendRequestForO2SensorTestResult()
{
    if (IsWwh()) {
        // No mode 05 on a WWH-OBD link: the test is reported absent.
        for (int i = 0; i <= 10; ++i) {
            if (m_o2Tests[i].state == OBDTestRecord::kAsked) {
                SendOBDResponseMsgToClient({5, 1, m_o2Sensor, m_o2Tests[i].id, 0xFF});
                break;
            }
        }
        // The whole table is reset, entry 0 included, so that no entry is left in kAsked for a
        // later call to pick up.
        for (OBDTestRecord& test : m_o2Tests) {
            test = OBDTestRecord{};
        }
        m_o2Mode = 0;
        m_mode05.state = OBD_CommandStatus::kIdle;
        return;
    }
    // Each call sends one test, the lowest still in kAsked. After a command for all tests,
    // successive calls send ids 1 to 10, and the next call finds none and sets kDone.
    for (int i = 0; i <= 10; ++i) {
        OBDTestRecord& test = m_o2Tests[i];
        if (test.state != OBDTestRecord::kAsked) {
            continue;
        }
        // Leaving kAsked is what lets the next call move on; otherwise the same test would be sent
        // again.
        test.state = OBDTestRecord::kSent;
        const uint8_t request[8] = {0x05, test.id, m_o2Sensor, 0, 0, 0, 0, 0};
        SendStatusRequest(m_mode05, request, sizeof request, false, m_stdTimeout.load());
        return;
    }
    m_mode05.state = OBD_CommandStatus::kDone;
}

void COBDDLL::SendRequestForOnBoardTestResults()
{
    // A request still waiting for its answer is left alone, so m_testRecordCount is not reset
    // beneath it.
    if (m_mode06.state == OBD_CommandStatus::kSent) {
        return;
    }
    m_testRecordCount = 0;
    uint8_t request[2 + 8];
    int16_t length = 0;
    const bool wwh = IsWwh();
    if (wwh) {
        request[length++] = 0x22;
        request[length++] = 0xF6;
    } else {
        request[length++] = 0x06;
    }
    if (OnIso15765() || wwh) {
        // The count is held between 1 and 6, so params[0] is sent even when no parameter was
        // given. In OBD form on ISO 15765, the parameters 01 and 21 give the request 06 01 21.
        const int count = m_mode06.paramCount < 1 ? 1 : (m_mode06.paramCount > 6 ? 6 : m_mode06.paramCount);
        for (int i = 0; i < count; ++i) {
            request[length++] = m_mode06.params[i];
        }
        m_firstMid = m_mode06.params[0];
    } else {
        // Other protocols take one id per request; further parameters are ignored.
        request[length++] = m_mode06.params[0];
        m_kLineMid = m_mode06.params[0];
    }
    SendStatusRequest(m_mode06, request, length, false, m_stdTimeout.load());
}

void COBDDLL::SendControlOfOnBoardSystemRequest()
{
    if (IsWwh()) {
        // Only the first parameter is used in the WWH form, and the last three bytes are fixed
        // zeros.
        const uint8_t request[7] = {0x31, 0x01, 0xE0, m_mode08.params[0], 0, 0, 0};
        SendStatusRequest(m_mode08, request, sizeof request, false, m_stdTimeout.load());
        return;
    }
    uint8_t request[7] = {0x08};
    // Six parameter bytes are copied however many the client gave, which makes the request 7
    // bytes, exactly the serial limit.
    memcpy(&request[1], m_mode08.params, 6);
    SendStatusRequest(m_mode08, request, sizeof request, false, m_stdTimeout.load());
}

void COBDDLL::SendVehicleInformationRequest()
{
    OBD_CommandStatus& status = m_vehicleInfo.status;
    const uint8_t infoType = status.params[0];
    m_vehicleInfo.infoType = infoType;
    // The reply counters start from zero for each request, so that nothing from an earlier info
    // type is added to this answer.
    m_vehicleInfo.expected = 0;
    m_vehicleInfo.received = 0;
    m_vehicleInfo.total = 0;
    status.replyCounter = 0;
    if (IsWwh()) {
        const uint8_t request[3] = {0x22, 0xF8, infoType};
        SendStatusRequest(status, request, sizeof request, false, m_stdTimeout.load());
        return;
    }
    uint8_t asked = infoType;
    // Off ISO 15765, an even info type is preceded by its odd neighbour: asking for 0x02 sends
    // 0x01 first. Multiples of 0x20 are sent unchanged. m_vehicleInfo.infoType keeps the type the
    // client wanted.
    if (!OnIso15765() && infoType % 2 == 0 && infoType % 0x20 != 0) {
        asked = static_cast<uint8_t>(infoType - 1);  // the message count first
    }
    const uint8_t request[2] = {0x09, asked};
    SendStatusRequest(status, request, sizeof request, false, m_stdTimeout.load());
}

void COBDDLL::Handle_Mode17_Command()
{
    // Without a parameter the command is dropped before the DTC table is touched, so earlier
    // results survive.
    if (m_mode17.paramCount < 1) {
        m_mode17.state = OBD_CommandStatus::kIdle;
        return;
    }
    ClearDtcTable();
    m_dtcRecordSize = 3;
    m_mode17Param = m_mode17.params[0];
    // A second parameter of 0xFF asks for the count only. It is also sent unchanged as the third
    // request byte, which is 0 when the parameter is missing.
    m_mode17CountOnly = m_mode17.paramCount >= 2 && m_mode17.params[1] == 0xFF;
    if (OnIso15765() && !m_kwpServiceSeen && m_dtcRetryCount < 4) {
        ++m_dtcRetryCount;
    }
    const uint8_t request[3] = {0x17, m_mode17.params[0], m_mode17.paramCount >= 2 ? m_mode17.params[1] : uint8_t{0}};
    SendStatusRequest(m_mode17, request, sizeof request, true, m_stdTimeout.load());
}

void COBDDLL::Handle_Mode18_Command()
{
    if (m_mode18.paramCount < 1) {
        m_mode18.state = OBD_CommandStatus::kIdle;
        return;
    }
    ClearDtcTable();
    m_dtcRecordSize = 3;
    const int count = m_mode18.paramCount > 3 ? 3 : m_mode18.paramCount;
    m_mode18Param = m_mode18.params[0];
    // m_mode17Param is written by both the mode 17 and the mode 18 handler; here it holds the
    // second parameter, or 0xFF when that is missing, matching the byte sent.
    m_mode17Param = count >= 2 ? m_mode18.params[1] : 0xFF;
    m_mode18CountOnly = count >= 3 && m_mode18.params[2] == 0xFF;
    if (OnIso15765() && !m_kwpServiceSeen && m_dtcRetryCount < 4) {
        ++m_dtcRetryCount;
    }
    const uint8_t request[4] = {0x18, m_mode18.params[0], count >= 2 ? m_mode18.params[1] : uint8_t{0xFF},
                                count >= 3 ? m_mode18.params[2] : uint8_t{0}};
    SendStatusRequest(m_mode18, request, sizeof request, true, m_stdTimeout.load());
}

// ---------------------------------------------------------------------------
// Command handlers (m_csStatus held)

void COBDDLL::Handle_RequestCurrentDiagData_Command(uint8_t command, const uint8_t* params, int count)
{
    // Command 3 stops current data without looking at params or count. The number of active PIDs
    // is saved before the reset, because the reply is 0xFF if none was active and 0 otherwise.
    // Freeze-frame requests are not affected.
    if (command == 3) {
        const int16_t before = m_activePidCount;
        m_continuousPoll = false;
        m_activePidCount = 0;
        for (PidState& pid : m_pidState) {
            pid.requested = false;
            pid.inList = false;
        }
        m_currentData.state = OBD_CommandStatus::kIdle;
        SendOBDResponseMsgToClient({3, static_cast<uint8_t>(before == 0 ? 0xFF : 0)});
        return;
    }
    // Three bytes come before the PID list: the kind of data, the repeat flag and the number of
    // PIDs.
    if (count < 3) {
        return;
    }
    // The PIDs given, never more than the frame holds.
    const int given = count - 3 < params[2] ? count - 3 : params[2];
    const uint8_t* pids = params + 3;
    if (params[0] == 1) {
        m_continuousPoll = params[1] == 0xFF;
        int lowest = -1;
        for (int i = 0; i < given; ++i) {
            const uint8_t pid = pids[i];
            if (pid >= kObdPidCount) {
                continue;
            }
            m_pidState[pid].requested = true;
            // inList keeps m_activePidCount a count of distinct PIDs. The list 0C, 0C, 05 on an
            // empty table adds 2 and makes 05 the lowest.
            if (!m_pidState[pid].inList) {
                m_pidState[pid].inList = true;
                ++m_activePidCount;
                if (lowest < 0 || pid < lowest) {
                    lowest = pid;
                }
            }
        }
        if (m_activePidCount > 0) {
            // Nothing is transmitted here. The state and the time-out of 1 hold until
            // DIDQueryTimer builds the real request, whose SendStatusRequest call sets both again.
            m_currentData.state = OBD_CommandStatus::kSent;
            m_currentData.timeout = 1;
            if (lowest >= 0 && m_pTimer != nullptr) {
                m_pTimer->m_nextPid = static_cast<uint8_t>(lowest);
            }
        }
        return;
    }
    if (params[0] == 2) {
        for (int i = 0; i < given; ++i) {
            const uint8_t pid = pids[i];
            if (pid >= kObdPidCount) {
                continue;
            }
            m_pidState[pid].requested = true;
            // The value 1 means waiting to be sent, and the timer changes it to 2 when it sends. A
            // PID already waiting is not counted twice, which keeps m_pendingFreezeCount equal to
            // the requests still to go out.
            if (m_pidState[pid].freeze != 1) {
                ++m_pendingFreezeCount;
            }
            m_pidState[pid].freeze = 1;
        }
        if (m_pendingFreezeCount > 0) {
            m_freezeFrames.state = OBD_CommandStatus::kSent;
            m_freezeFrames.timeout = 1;
            m_freezeReplyLength = 0;
        }
        return;
    }
    SendOBDResponseMsgToClient({2, 2, 0});
}

void COBDDLL::Handle_RequestO2SensorTestResults_Command(const uint8_t* params, int count)
{
    if (count < 1) {
        return;
    }
    // Mode 05 is not sent on ISO 15765. A single test is answered at once with 0xFF, while a
    // request for all marks tests 1 to 10 kAbsent and completes the command.
    if (OnIso15765()) {
        if (count >= 2) {
            SendOBDResponseMsgToClient({5, 1, params[0], params[1], 0xFF});
            return;
        }
        m_o2Sensor = params[0];
        m_o2Mode = 11;
        for (int i = 1; i <= 10; ++i) {
            m_o2Tests[i] = OBDTestRecord{};
            m_o2Tests[i].id = static_cast<uint8_t>(i);
            m_o2Tests[i].state = OBDTestRecord::kAbsent;
        }
        m_mode05.state = OBD_CommandStatus::kDone;
        return;
    }
    m_o2Sensor = params[0];
    if (count == 1) {
        m_o2Mode = 11;
        for (int i = 1; i <= 10; ++i) {
            m_o2Tests[i] = OBDTestRecord{};
            m_o2Tests[i].id = static_cast<uint8_t>(i);
            m_o2Tests[i].state = OBDTestRecord::kAsked;
        }
    } else {
        for (int i = 0; i <= 10; ++i) {
            m_o2Tests[i] = OBDTestRecord{};
        }
        m_o2Mode = 0;
        // The id is also the index into the table, so it must be at most 10. m_o2Mode becomes 1
        // for a single test and 11 for all.
        if (params[1] <= 10) {
            m_o2Tests[params[1]].id = params[1];
            m_o2Tests[params[1]].state = OBDTestRecord::kAsked;
            m_o2Mode = 1;
        }
        if (m_o2Mode == 0) {
            return;
        }
    }
    // This only queues the work; SendRequestForO2SensorTestResult sends the tests one at a time.
    m_mode05.state = OBD_CommandStatus::kAsked;
}

void COBDDLL::Handle_ServerQuery_Command(const uint8_t* params, int count)
{
    const int32_t state = m_linkState.load();
    if ((state != kObdLink && state != kWwhLink) || count < 1) {
        SendOBDResponseMsgToClient({10, 0xFF, 0xFF});
        return;
    }
    const uint8_t sub = params[0];
    // At most 4 bytes and 4 per server.
    uint8_t reply[4 + 4 * kMaxServers] = {10, sub};
    size_t n = 2;
    // There is no bounds check. The array is large enough because the longest reply, sub-command
    // 2, takes 4 bytes plus 4 per server, provided m_serverCount stays within kMaxServers.
    auto push = [&](uint8_t byte) { reply[n++] = byte; };
    switch (sub) {
    case 1:
        push(0);
        push(static_cast<uint8_t>(m_serverCount));
        for (int i = 0; i < m_serverCount; ++i) {
            push(static_cast<uint8_t>(m_servers[i]->identifier));
        }
        break;
    case 2:
        if (!OnIso15765()) {
            push(0xFF);
            break;
        }
        push(0);
        push(static_cast<uint8_t>(m_serverCount));
        for (int i = 0; i < m_serverCount; ++i) {
            const uint32_t id = m_servers[i]->identifier;
            // Identifiers are written directly at n, so n has to be advanced by hand here.
            PutBe32(reply + n, id);
            n += 4;
        }
        break;
    case 3:
        if (count == 1) {
            m_selectedCount = 0;
            for (int i = 0; i < m_serverCount; ++i) {
                m_selectedEcus[m_selectedCount++] = static_cast<int16_t>(m_servers[i]->identifier & 0xFF);
            }
        } else if (count >= 3) {
            // The addresses given, never more than the frame holds or the
            // servers found.
            int given = params[2] < count - 3 ? params[2] : count - 3;
            if (given > m_serverCount) {
                given = m_serverCount;
            }
            // Adds to the existing selection rather than replacing it. An address is taken only if
            // a found server has it as its low identifier byte and it is not yet selected, and
            // adding stops at 8 entries.
            for (int i = 0; i < given && m_selectedCount < 8; ++i) {
                const uint8_t address = params[3 + i];
                bool known = false;
                for (int s = 0; s < m_serverCount; ++s) {
                    known = known || (m_servers[s]->identifier & 0xFF) == address;
                }
                bool selected = false;
                for (int s = 0; s < m_selectedCount; ++s) {
                    selected = selected || m_selectedEcus[s] == address;
                }
                if (known && !selected) {
                    m_selectedEcus[m_selectedCount++] = address;
                }
            }
        }
        push(0);
        break;
    case 4:
        if (count > 2) {
            // The stored value is the reverse of the client's: 1 stores 0, anything else stores 1,
            // which gives 3-byte DTC records.
            m_replyFormat = params[2] == 1 ? 0 : 1;
        }
        push(0xFF);
        break;
    default:
        push(0xFF);
        break;
    }
    SendOBDResponseMsgToClient(reply, n);
}

void COBDDLL::Handle_KeepAlive_Command(const uint8_t* params, int count)
{
    m_pollEnabled = params[0] == 1;
    m_pollPid = count >= 2 && params[1] <= 0x9F ? params[1] : 0;
    uint32_t interval = 0;
    if (count >= 6) {
        // The interval arrives low byte first: E8 03 00 00 is 1000.
        interval = static_cast<uint32_t>(params[2]) | (static_cast<uint32_t>(params[3]) << 8) |
                   (static_cast<uint32_t>(params[4]) << 16) | (static_cast<uint32_t>(params[5]) << 24);
    }
    // A shorter command leaves the interval at 0, so it falls back to 1000 just as values outside
    // 100 to 5000 do.
    if (interval < 100 || interval > 5000) {
        interval = 1000;
    }
    m_pollInterval = interval;
    m_pollCountdown = interval / kTickMs;
}

void COBDDLL::Handle_UdsRequest_Command(const uint8_t* request, int length)
{
    if (length < 1) {
        return;
    }
    ClearDtcTable();
    m_dtcRecordSize = 3;
    // A raw UDS request borrows the DTC read record, so it replaces whatever read was in progress
    // there. It repeats the steps of SendStatusRequest because it calls the ISO 15765 transmit
    // directly, whatever protocol is active.
    m_readDtcs.command = 0x19;
    m_readDtcs.replyCounter = 0;
    m_pInFlight = &m_readDtcs;
    m_readDtcs.timeout = m_stdTimeout.load();
    uint32_t identifier = m_functionalId;
    // 4095 is the largest length a classic ISO 15765-2 first frame can announce, and it also keeps
    // the cast to int16_t in range.
    Transmit_ISO15765RequestMessage(identifier, request, static_cast<int16_t>(length > 4095 ? 4095 : length));
    m_readDtcs.state = OBD_CommandStatus::kSent;
}

// ---------------------------------------------------------------------------
// DID query timer (engine thread, m_csStatus held)

void DIDQueryTimer::SendGenericPIDandFreezeFrameRequest()
{
    COBDDLL& e = m_owner;
    const bool obdLink = e.m_linkState.load() == COBDDLL::kObdLink;
    // Freeze frames are searched from PID 0. Current data resumes after the last PID sent, so a
    // long list is served in turn over several calls.
    const int start = e.m_pendingFreezeCount > 0 ? 0 : m_nextPid;
    // Sized for six PIDs at two bytes each, the WWH form, so m_pidsPerRequest must not exceed 6.
    uint8_t request[1 + 2 * 6] = {static_cast<uint8_t>(obdLink ? 0x01 : 0x22)};
    int16_t length = 1;
    int added = 0;
    int dataBytes = 0;
    for (int step = 0; step < kObdPidCount && added < m_pidsPerRequest; ++step) {
        const int pid = (start + step) % kObdPidCount;
        COBDDLL::PidState& state = e.m_pidState[pid];
        // Waiting freeze frames come before current data. Each call sends one, for frame number 0,
        // and returns.
        if (e.m_pendingFreezeCount > 0) {
            if (state.freeze != 1) {
                continue;
            }
            state.freeze = 2;
            const uint8_t freeze[3] = {0x02, static_cast<uint8_t>(pid), 0x00};
            e.SendStatusRequest(e.m_freezeFrames, freeze, sizeof freeze, false, e.m_stdTimeout.load());
            --e.m_pendingFreezeCount;
            return;
        }
        if (e.m_freezeFrames.state == OBD_CommandStatus::kAsked || e.m_freezeFrames.state == OBD_CommandStatus::kSent) {
            e.m_freezeFrames.state = OBD_CommandStatus::kDone;
        }
        // Both flags are needed: a freeze-frame command sets requested but not inList, and must
        // not start current data for that PID.
        if (!state.requested || !state.inList) {
            continue;
        }
        // With six PIDs per request, these PIDs travel by themselves. One-shot PIDs 05, 06 and 0C,
        // starting at 05, therefore take three requests.
        const bool alone = m_pidsPerRequest == 6 && ((pid >= 0x06 && pid <= 0x09) || (pid >= 0x55 && pid <= 0x58));
        // Stopping before the flags are cleared keeps this PID listed, so the next call starts
        // with it.
        if (alone && added > 0) {
            break;
        }
        // A one-shot PID leaves the list once it is put in a request; in continuous mode it stays
        // and comes round again.
        if (!e.m_continuousPoll) {
            state.requested = false;
            state.inList = false;
            if (e.m_activePidCount > 0) {
                --e.m_activePidCount;
            }
        }
        if (!obdLink) {
            request[length++] = 0xF4;
        }
        request[length++] = static_cast<uint8_t>(pid);
        e.g_WWHDIDRefArray[pid].replies = 0;
        dataBytes += e.g_WWHDIDRefArray[pid].length;
        m_nextPid = static_cast<uint8_t>((pid + 1) % kObdPidCount);
        e.m_pInFlight = &e.m_currentData;
        ++added;
        if (alone) {
            break;
        }
    }
    if (added == 0) {
        // The keep-alive goes out only when there was nothing else to send and the countdown has
        // run out. It bypasses SendStatusRequest, so no command record changes state because of
        // it.
        if (e.m_pendingFreezeCount == 0 && e.m_pollEnabled && e.m_pollCountdown == 0) {
            const uint8_t poll[2] = {request[0], e.m_pollPid};
            e.Transmit_ProtocolSpecificRequestMsg(poll, sizeof poll, false);
            e.m_pollCountdown = e.m_pollInterval / COBDDLL::kTickMs;
        }
        return;
    }
    e.m_currentData.replyCounter = 0;
    // The time-out grows by one for every 8 expected data bytes: 20 bytes add 2.
    e.SendStatusRequest(e.m_currentData, request, length, false,
                        static_cast<int16_t>(e.m_stdTimeout.load() + dataBytes / 8));
    // A current-data request also serves as a sign of life, so the keep-alive countdown starts
    // over.
    if (e.m_pollEnabled) {
        e.m_pollCountdown = e.m_pollInterval / COBDDLL::kTickMs;
    }
}

}  // namespace velko_rp1210
