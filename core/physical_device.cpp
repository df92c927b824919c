#include "core/physical_device.h"

#include "rp1210/firmware_number.h"


namespace velko_rp1210 {

CPhysicalDevice::CPhysicalDevice() : m_szFirmwareVersion{}, m_szSerialNumber{}, m_BusLoad{} {}

CPhysicalDevice::~CPhysicalDevice() = default;

int CPhysicalDevice::Support(short, const wchar_t*, const wchar_t*)
{
    return 0;
}

int CPhysicalDevice::ProtocolSupport(const char*, Rp1210SystemStatus)
{
    return 1;
}

void CPhysicalDevice::SetProtocolCount(RP1210_PROTOCOL, int) {}

double CPhysicalDevice::FirmwareVersion() const
{
    // Read within the member (the link may leave it unterminated) and in
    // the C locale, whatever decimal separator the host process has set.
    return FirmwareFieldNumber(m_szFirmwareVersion, kFirmwareVersionSize);
}

}  // namespace velko_rp1210
