// CToken: splits a private copy of a wide text at any of a set of delimiter
// characters. Tokens point into the copy and stay valid until the next Init
// or the destructor. Empty fields give empty tokens ("a,,b" gives "a", "",
// "b"); a trailing delimiter gives no empty last token.
#pragma once

namespace velko_rp1210 {

class CToken {
public:
    CToken() : m_copy(nullptr), m_cursor(nullptr) {}
    virtual ~CToken();

    CToken(const CToken&) = delete;
    CToken& operator=(const CToken&) = delete;

    // Replaces the text by a copy of text and returns its first token (null
    // for a null or empty text).
    wchar_t* Init(const wchar_t* text, const wchar_t* delimiters);
    // The next token, or null when the text is used up. A null delimiter set
    // makes the rest of the text one token.
    wchar_t* GetToken(const wchar_t* delimiters);

private:
    // Owned duplicate of the text (released with free()).
    wchar_t* m_copy;
    // Where the next token begins inside m_copy, or null.
    wchar_t* m_cursor;
};

} // namespace velko_rp1210
