// velko_link::CAdapterLink: what the WiFi link (velko_wifi::CWIFIDev) and
// the Bluetooth link (velko_bt::CBTDev) have in common as a CPhysicalDevice:
// the activations, client counts and protocol speeds on their link kind's
// connection table, the receive dispatch with its hardware status, the
// bus-load counting of received CAN frames, the immediate-completion flag,
// and the posting of a device frame into the transmit thread's mailbox
// (PutFrame). Where the links differ within these steps (when a frame is
// taken, how long a frame waits for the mailbox, what a posted frame also
// records) each passes its own step in.
//
// Threads: the operations as CPhysicalDevice says. m_busLoad and
// m_rxAdapterProtocol belong to the link's receive thread; the
// immediate-completion flag is written by raw commands (client threads, the
// transmit thread) and read by PutFrame.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cwchar>

#include "core/physical_device.h"
#include "links/adapter_message.h"
#include "links/bus_load.h"
#include "links/connection_table.h"
#include "portability/devent.h"
#include "rp1210/error_strings.h"

namespace velko_link {

class CAdapterLink : public velko_rp1210::CPhysicalDevice, private ICanFrameCounter {
public:
    // On the link kind's table: Support activates the connection its device
    // parameters name, SetProtocolCount counts clients and disconnects a
    // connection whose last client left, GetProtocolSpeed gives the baud
    // text of the protocol's connection.
    int Support(short deviceId, const wchar_t* deviceParams, const wchar_t* protocolParams) final;
    void SetProtocolCount(velko_rp1210::RP1210_PROTOCOL protocol, int on) final;
    const char* GetProtocolSpeed(velko_rp1210::RP1210_PROTOCOL protocol) final;

protected:
    // table, evtConnectResponse and connectedId: the link kind's
    // process-wide connection table, connect-response event and connected
    // ID; port: the link itself, which writes the connect and disconnect
    // messages.
    CAdapterLink(LinkKind kind, ConnectionTable& table, DEvent& evtConnectResponse,
                 std::atomic<uint8_t>& connectedId, IConnectionPort& port);

    // PutFrame of either link: the checks of CheckFrameToSend (takesFrames:
    // the link is online and not closed), then acquire() takes the transmit
    // thread's mailbox (false: -142, the link went offline or is closing),
    // the frame is converted into it (the mailbox given back when the
    // conversion fails) and, after posted(frame), handed to the thread with
    // the time-out. The result is PutFrame's.
    template <typename Transmit, typename Acquire, typename Posted>
    short PostFrame(velko_rp1210::FrameHdr* frame, unsigned int timeoutMs, bool takesFrames, Transmit& transmit,
                    Acquire&& acquire, Posted&& posted);

    const LinkKind m_kind;
    ConnectionControl m_control;
    AdapterMessageReceiver m_receiver;
    // Set by a raw command 99 xx 01, cleared by any other 99 command; while
    // it is set the frames of the protocols sent unconverted count as
    // complete once posted (PutFrame gives 0).
    std::atomic<int32_t> m_immediateCompletion;
    // Receive thread only: the bus-load counting, and the adapter protocol
    // of the vehicle message being converted (the received CAN frames are
    // counted for it).
    velko_rp1210::BusLoadCounter m_busLoad;
    uint8_t m_rxAdapterProtocol;

private:
    // ICanFrameCounter: counts the frame, header included, for
    // m_rxAdapterProtocol.
    void CountCanFrame(const uint8_t* frame, uint16_t messageLength, bool flag) final;
};

template <typename Transmit, typename Acquire, typename Posted>
short CAdapterLink::PostFrame(velko_rp1210::FrameHdr* frame, unsigned int timeoutMs, bool takesFrames,
                              Transmit& transmit, Acquire&& acquire, Posted&& posted)
{
    uint16_t length = 0;
    bool flag = false;
    const short checked = CheckFrameToSend(frame, m_kind, takesFrames, &length, &flag);
    if (checked != 0) {
        return checked;
    }
    if (!acquire()) {
        return -velko_rp1210::ERR_HARDWARE_NOT_RESPONDING;
    }
    const TxConversion conversion = ConvertFrameToMessage(frame, length, flag, m_control.Table(),
                                                          m_immediateCompletion.load() != 0, transmit.Mailbox());
    if (!conversion.post) {
        transmit.ReleaseMailbox();
        return conversion.result;
    }
    if (conversion.sendBatchNow) {
        transmit.SendBatchNow();
    }
    posted(static_cast<const velko_rp1210::FrameHdr&>(*frame));
    transmit.PostMailbox(timeoutMs);
    return conversion.result;
}

}  // namespace velko_link
