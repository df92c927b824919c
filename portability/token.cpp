/*
 * Cuts the copied text in place, overwriting each delimiter with a terminator and moving the
 * cursor past it.
 */
#include "portability/token.h"

#include "portability/wide_string.h"

#include <cstdlib>
#include <cwchar>

namespace velko_rp1210 {

CToken::~CToken()
{
    free(m_copy);
}

wchar_t* CToken::Init(const wchar_t* text, const wchar_t* delimiters)
{
    // This ends the life of earlier tokens, so text must not point into the old copy.
    free(m_copy);
    m_copy = _strdup(text);
    m_cursor = m_copy;
    return GetToken(delimiters);
}

wchar_t* CToken::GetToken(const wchar_t* delimiters)
{
    // After "a," the cursor rests on the final terminator, which ends the tokens.
    if (m_cursor == nullptr || *m_cursor == L'\0') {
        return nullptr;
    }
    wchar_t* token = m_cursor;
    wchar_t* delimiter = delimiters == nullptr ? nullptr : wcspbrk(m_cursor, delimiters);
    if (delimiter == nullptr) {
        m_cursor = nullptr;
    } else {
        *delimiter = L'\0';
        m_cursor = delimiter + 1;
    }
    return token;
}

} // namespace velko_rp1210
