/*
 * Gives the link base class its default answers and guarded access to its two identity texts. The
 * public calls hold m_IdentityLock while CopyText or StoreText moves a text out of or into its
 * field. Both helpers bound the text by the field size and leave a terminated result.
 */
#include "core/physical_device.h"

#include <cstring>

#include "portability/dmonitor.h"
#include "rp1210/firmware_number.h"

namespace velko_rp1210 {

CPhysicalDevice::CPhysicalDevice() : m_szFirmwareVersion{}, m_szSerialNumber{}, m_BusLoad{} {}

// A pure virtual destructor still needs a body, because derived destructors call it.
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
    DMonitor hold(m_IdentityLock);
    return FirmwareFieldNumber(m_szFirmwareVersion, kFirmwareVersionSize);
}

namespace {

void CopyText(const char* field, size_t size, char* out)
{
    // At most size - 1 characters are taken: a 17-byte serial field without a NUL yields 16
    // characters and the terminator.
    const size_t length = strnlen(field, size - 1);
    memcpy(out, field, length);
    out[length] = '\0';
}

void StoreText(char* field, size_t size, const char* text)
{
    // A null text just clears the field. Otherwise text must not point into field, which is
    // cleared before the copy.
    const size_t length = text != nullptr ? strnlen(text, size - 1) : 0;
    memset(field, 0, size);
    if (length > 0) memcpy(field, text, length);
}

}  // namespace

void CPhysicalDevice::CopyFirmwareVersion(char* out) const
{
    DMonitor hold(m_IdentityLock);
    CopyText(m_szFirmwareVersion, kFirmwareVersionSize, out);
}

void CPhysicalDevice::CopySerialNumber(char* out) const
{
    DMonitor hold(m_IdentityLock);
    CopyText(m_szSerialNumber, kSerialNumberSize, out);
}

void CPhysicalDevice::SetFirmwareVersionText(const char* text)
{
    DMonitor hold(m_IdentityLock);
    StoreText(m_szFirmwareVersion, kFirmwareVersionSize, text);
}

void CPhysicalDevice::SetSerialNumberText(const char* text)
{
    DMonitor hold(m_IdentityLock);
    StoreText(m_szSerialNumber, kSerialNumberSize, text);
}

}  // namespace velko_rp1210
