// Reading a fuzz input as a sequence of small decisions and byte strings.
// Every read is bounded by what is left; past the end, numbers read as 0 and
// byte strings as empty, so a target never reads outside the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velko_fuzz {

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    bool Empty() const { return m_at >= m_size; }
    size_t Left() const { return m_size - m_at; }

    uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    uint16_t Word()  // big-endian
    {
        const uint16_t high = Byte();
        return static_cast<uint16_t>((high << 8) | Byte());
    }
    // count bytes, or fewer when the input ends first.
    std::vector<uint8_t> Bytes(size_t count)
    {
        const size_t n = count < Left() ? count : Left();
        std::vector<uint8_t> out(m_data + m_at, m_data + m_at + n);
        m_at += n;
        return out;
    }
    // A string of a length byte and that many bytes.
    std::vector<uint8_t> Chunk() { return Bytes(Byte()); }
    std::vector<uint8_t> Rest() { return Bytes(Left()); }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

}  // namespace velko_fuzz
