/*
 * Reads a client's protocol string: makes a bounded working copy, recognises K-line names, strips
 * options and builds the dotted mapping section name from protocol, device, channel and, when
 * given, baud rate and PIN. The name grows in a SectionName, which remembers a failure, so parts
 * are appended unchecked and Ok is asked once at the end. Building the name has a side effect: a
 * discovery address in the options is stored.
 */
#include "api/protocol_string.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rp1210/discovery_address.h"

namespace velko_rp1210 {

namespace {

bool StartsWith(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// A bounded text builder: once something did not fit it stays failed.
class SectionName {
public:
    SectionName(char* out, size_t size) : m_out(out), m_size(size) { Terminate(); }

    void Append(const char* text, size_t n)
    {
        if (m_failed) return;
        // One byte stays reserved for the NUL. m_length never exceeds m_size - 1, so the
        // subtraction cannot wrap once size 0 is ruled out. With size 8 and 5 characters held, 2
        // more fit; 3 more fail and nothing is copied.
        if (m_size == 0 || n > m_size - 1 - m_length) {
            m_failed = true;
            return;
        }
        memcpy(m_out + m_length, text, n);
        m_length += n;
        Terminate();
    }
    void Append(const char* text) { Append(text, strlen(text)); }
    void AppendUnsigned(unsigned long value)
    {
        char digits[24];
        const int n = snprintf(digits, sizeof digits, "%lu", value);
        Append(digits, static_cast<size_t>(n));
    }
    void AppendInt(int value)
    {
        char digits[16];
        const int n = snprintf(digits, sizeof digits, "%d", value);
        Append(digits, static_cast<size_t>(n));
    }
    void CutAt(char c)
    {
        if (m_failed) return;
        char* at = static_cast<char*>(memchr(m_out, c, m_length));
        if (at != nullptr) {
            m_length = static_cast<size_t>(at - m_out);
            Terminate();
        }
    }
    bool Ok() const { return !m_failed; }

private:
    void Terminate()
    {
        if (m_size != 0) m_out[m_length] = '\0';
    }

    char* m_out;
    size_t m_size;
    size_t m_length = 0;
    bool m_failed = false;
};

// The unsigned decimal at text (leading digits; 0 when there are none).
unsigned long UnsignedAt(const char* text) { return strtoul(text, nullptr, 10); }

}  // namespace

int CopyProtocolString(char work[kProtocolStringSize], const char* protocol)
{
    work[0] = '\0';
    if (protocol == nullptr) return 0;
    const size_t n = strnlen(protocol, kProtocolStringSize - 1);
    memcpy(work, protocol, n);
    work[n] = '\0';
    if (strcmp(work, "J1587") == 0) strcpy(work, "J1708");
    return 1;
}

KLineName KLineNameOf(const char* protocol)
{
    if (protocol == nullptr) return kNoKLineName;
    if (StartsWith(protocol, "KWP2000")) return kKwp2000Name;
    if (StartsWith(protocol, "KW2000") || StartsWith(protocol, "ISO14230") || StartsWith(protocol, "ISO9141"))
        return kIso9141Name;
    return kNoKLineName;
}

void CutProtocolOptions(char* work)
{
    char* colon = strchr(work, ':');
    if (colon != nullptr) *colon = '\0';
    char* pin = strstr(work, "_PIN");
    if (pin != nullptr) *pin = '\0';
    // This comes after both cuts, so that IESCAN:Baud=500 is first reduced to IESCAN and then
    // becomes CAN.
    if (strcmp(work, "IESCAN") == 0) strcpy(work, "CAN");
}

int BuildMappingSectionName(const char* protocol, int deviceId, char* out, size_t size)
{
    if (protocol == nullptr || out == nullptr || size == 0) return 0;
    SectionName name(out, size);
    const char* colon = strchr(protocol, ':');
    // Without options the channel is 1: J1939 on device 1 gives J1939.1.1.
    if (colon == nullptr) {
        name.Append(protocol);
        name.Append(".");
        name.AppendInt(deviceId);
        name.Append(".1");
        return name.Ok() ? 1 : 0;
    }

    name.Append(protocol, static_cast<size_t>(colon - protocol));
    name.Append(".");
    name.AppendInt(deviceId);

    const char* channel = strstr(protocol, "Channel=");
    name.Append(".");
    if (channel != nullptr)
        name.AppendUnsigned(UnsignedAt(channel + strlen("Channel=")));
    else
        name.Append("1");

    // A "Baud=" with no ',' anywhere after it ends the options at the first
    // ';' after it: whatever follows (a PIN, a discovery address) is not
    // read. "Channel=" was read from the whole string above.
    std::string options(protocol);
    const char* baud = strstr(protocol, "Baud=");
    if (baud != nullptr) {
        const char* value = baud + strlen("Baud=");
        if (strchr(value, ',') == nullptr) {
            const char* semicolon = strchr(value, ';');
            if (semicolon != nullptr) options.resize(static_cast<size_t>(semicolon - protocol));
        }
        name.Append(".");
        // The length stops at the possibly shortened end of options, although value points into
        // the full string. J1939:Baud=500;Channel=2 on device 1 gives J1939.1.2.500. When a comma
        // follows, the text after it is appended too and then cut, so out must have room for it
        // for a moment.
        name.Append(value, strnlen(value, options.size() - static_cast<size_t>(value - protocol)));
        name.CutAt(',');
    }
    // rest points into options, which must not change from here on.
    const char* rest = options.c_str();

    if (strstr(rest, "KWP2000") != nullptr || strstr(rest, "ISO9141") != nullptr) {
        const char* pin = strstr(rest, "PIN=");
        if (pin != nullptr) {
            // ISO9141:PIN=7 on device 1 gives ISO9141.1.1.PIN7.
            name.Append(".PIN");
            name.AppendUnsigned(UnsignedAt(pin + strlen("PIN=")));
        }
    }

    const char* discovery = strstr(rest, "DiscoveryString=");
    if (discovery != nullptr) {
        const char* value = discovery + strlen("DiscoveryString=");
        // The address ends at the next option separator.
        const size_t n = strcspn(value, ",;");
        // The address is stored even when the name has already failed to fit, and a failed store
        // gives 0 even when the name is complete.
        if (!StoreDiscoveryOption(value, n)) return 0;
    }
    return name.Ok() ? 1 : 0;
}

}  // namespace velko_rp1210
