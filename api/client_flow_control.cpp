// ISO 15765 flow control: the 0x22 commands that tell the adapter which
// identifiers take part in segmented transfers and with which block size and
// separation times, kept for their removal (0x23) and for sending again
// after the adapter has come back.
#include <vector>

#include "api/client.h"
#include "api/filter_node.h"
#include "portability/dmonitor.h"
#include "rp1210/protocol_table.h"
#include "rp1210/result_codes.h"

namespace velko_rp1210 {

namespace {

// The full record ends with a two-byte transmit separation time, which the 13-byte one lacks.
constexpr int kRecordSize = 15;
constexpr int kShortRecordSize = 13;

// The separation times ISO 15765-2 defines: 0 to 0x7F are milliseconds, 0xF1 to 0xF9 are 100 to
// 900 microseconds. The wide parameter lets a two-byte value be refused instead of being cut to
// its low byte.
bool ValidSeparation(unsigned value)
{
    return value <= 0x7F || (value >= 0xF1 && value <= 0xF9);
}

}  // namespace

// Expects full 15-byte records; short ones must be extended first. No records at all count as
// valid.
int CRp1210Client::ValidFlowControls(const char* records, int count)
{
    for (int i = 0; i < count; ++i) {
        const auto* record = reinterpret_cast<const unsigned char*>(records) + i * kRecordSize;
        // High byte first: 00 14 is 20 and valid, 01 05 is 261 and refused, and FF FF is let
        // through as the filler for short records.
        const unsigned transmit = (unsigned{record[13]} << 8) | record[14];
        if (!ValidSeparation(record[12]) || !(ValidSeparation(transmit) || transmit == 0xFFFF)) return 0;
    }
    return 1;
}

short CRp1210Client::SendFlowControlCommand(std::vector<uint8_t> command)
{
    // Lengths are counted in int: a command the link cannot take is refused
    // before anything is sent or kept.
    if (command.size() > static_cast<size_t>(kMaxAdapterCommand)) return kErrCommandNotSupported;
    // Covers both sending and saving, so that a clear cannot come in between and miss this
    // command.
    DMonitor hold(m_FilterCommandLock);
    const short result = SendConfirmedCommand(command, FirmwareVersion() > kConfirmingFirmware);
    if (result != 0) return result;
    {
        DMonitor list(Section());
        // Kept only once the command has succeeded, and with its head, for sending again.
        m_SavedFlowControls.AddTail(new CFilterNode(command.data(), static_cast<int32_t>(command.size()), 0));
    }
    SetFlowControlSet(1);
    return 0;
}

short CRp1210Client::SetISO15765FlowControl(char* data, short length, int, unsigned int)
{
    const bool confirms = FirmwareVersion() > kConfirmingFirmware;
    // The length alone picks the record format, the short one first: 195 bytes are read as 15
    // short records, not as 13 full ones.
    if (length >= 0 && length % kShortRecordSize == 0) return RP1210B_ISO15765FlowControl(data, length, confirms);
    if (data == nullptr || length < 0 || length % kRecordSize != 0 || !IsIso15765Protocol(Protocol()))
        return kErrInvalidCommand;
    if (!ValidFlowControls(data, length / kRecordSize)) return kErrInvalidCommand;
    std::vector<uint8_t> command = CommandHead(0x22, m_nIso15765Channel, static_cast<size_t>(length));
    command.insert(command.end(), data, data + length);
    return SendFlowControlCommand(std::move(command));
}

short CRp1210Client::RP1210B_ISO15765FlowControl(char* data, short length, bool)
{
    const int32_t protocol = Protocol();
    if (data == nullptr || length < 0 || (protocol != RP1210_ISO15765 && protocol != RP1210_ISO15765_CH2))
        return kErrInvalidCommand;
    const int count = length / kShortRecordSize;
    // The head is given the extended size: two short records come in as 26 bytes and go out as 30.
    std::vector<uint8_t> command = CommandHead(0x22, m_nIso15765Channel, static_cast<size_t>(count) * kRecordSize);
    for (int i = 0; i < count; ++i) {
        const char* record = data + i * kShortRecordSize;
        command.insert(command.end(), record, record + kShortRecordSize);
        command.push_back(0xFF);
        command.push_back(0xFF);
    }
    // Checked after the extension, past the two head bytes, so both formats share one check.
    if (!ValidFlowControls(reinterpret_cast<const char*>(command.data() + 2), count)) return kErrInvalidCommand;
    return SendFlowControlCommand(std::move(command));
}

// The saved list is emptied even if a 0x23 command failed, so a restore will not set these flow
// controls again.
short CRp1210Client::ClearISO15765FlowControl(char*, short length)
{
    if (length != 0 || !IsIso15765Protocol(Protocol())) return kErrInvalidCommand;
    DMonitor hold(m_FilterCommandLock);
    const short result = SendRecordCommands(0x23, SavedFlowControls(), kRecordSize);
    Flush15765FlowFilters();
    return result;
}

// Changes only this client's own record of the flow controls; it sends nothing.
void CRp1210Client::Flush15765FlowFilters()
{
    DMonitor hold(Section());
    SetFlowControlSet(0);
    while (DListItem* item = m_SavedFlowControls.Remove(nullptr)) delete static_cast<CFilterNode*>(item);
}

}  // namespace velko_rp1210
