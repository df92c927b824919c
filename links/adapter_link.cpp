#include "links/adapter_link.h"

namespace velko_link {

CAdapterLink::CAdapterLink(LinkKind kind, ConnectionTable& table, DEvent& evtConnectResponse,
                           std::atomic<uint8_t>& connectedId, IConnectionPort& port)
    : m_kind(kind),
      m_control(kind, table, evtConnectResponse, connectedId, port),
      m_receiver(kind, m_control, this),
      m_immediateCompletion(0),
      m_rxAdapterProtocol(0)
{
}

int CAdapterLink::Support(short deviceId, const wchar_t* deviceParams, const wchar_t* protocolParams)
{
    return m_control.Support(deviceId, deviceParams, protocolParams);
}

void CAdapterLink::SetProtocolCount(velko_rp1210::RP1210_PROTOCOL protocol, int on)
{
    m_control.SetProtocolCount(protocol, on);
}

const char* CAdapterLink::GetProtocolSpeed(velko_rp1210::RP1210_PROTOCOL protocol)
{
    return m_control.GetProtocolSpeed(protocol);
}

void CAdapterLink::CountCanFrame(const uint8_t* frame, uint16_t /*messageLength*/, bool /*flag*/)
{
    const size_t size = kMessageHeaderSize + FrameLength(frame);
    m_busLoad.CountFrame(frame, size, m_rxAdapterProtocol);
}

}  // namespace velko_link
