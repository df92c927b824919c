#include "core/physical_device.h"

#include <cstdlib>
#include <cstring>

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
    // The link writes the text; a copy that is sure to end keeps strtod
    // inside the member even when the link left it unterminated.
    char text[kFirmwareVersionSize];
    std::memcpy(text, m_szFirmwareVersion, sizeof text);
    text[sizeof text - 1] = '\0';
    return std::strtod(text, nullptr);
}

}  // namespace velko_rp1210
