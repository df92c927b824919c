/*
 * Gives a client its starting values and a lifetime ruled by a reference count. The count starts
 * at 1, and the Release that brings it to 0 deletes the object, whose destructor gives its ID back
 * to g_Connections.
 */
#include "core/client_interface.h"

#include "core/connections.h"

namespace velko_rp1210 {

CClient::CClient()
    : m_nSignature(kSignature),
      m_pDevice(nullptr),
      m_nClientId(kNoClientId),
      m_nDeviceId(0),
      m_nProtocol(RP1210_NO_PROTOCOL),
      m_bDriverPacketizes(0),
      m_bKwp2000Mode(0),
      m_bJ1708Raw(0),
      m_bKwp2000Raw(0),
      m_nTxFlags(0),
      m_StatusChangeEvent(false, true),
      m_nRefCount(1)
{
}

CClient::~CClient()
{
    ClearSignature();
    g_Connections.ReleaseClient(ClientId());
}

int32_t CClient::AddRef()
{
    return m_nRefCount.Increment();
}

int32_t CClient::Release()
{
    // Kept in a local because FinalRelease deletes the object, and m_nRefCount must not be read
    // after that.
    const int32_t count = m_nRefCount.Decrement();
    if (count == 0) {
        FinalRelease();
    }
    return count;
}

void CClient::FinalRelease()
{
    delete this;
}

}  // namespace velko_rp1210
