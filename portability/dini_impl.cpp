/*
 * Reads and edits an INI file directly on disk. Each operation reopens the file and scans forward
 * with FindSection and then FindKey, which leave the name in m_line, the value in m_value and the
 * entry's offset in m_lineStart. Reads copy from the line buffer, lists through ListWriter. Writes
 * check their texts first, then use the offsets to shift the file's tail with FileMove and fill
 * the gap with WriteAt. Reopening resets m_lineStart and m_value, so offsets must be taken out
 * before the next reopen.
 */
#include "portability/dini_impl.h"

#include "portability/file_calls.h"
#include "portability/line_reader.h"
#include "portability/wide_string.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <new>
#include <vector>

namespace {

// Text after the bracket does not matter: "[a] x=1" is a header too, not a key line.
bool IsHeader(const wchar_t* line)
{
    return line[0] == L'[' && wcschr(line, L']') != nullptr;
}

// A text that can go into a line of the file as it stands: no line break or
// other control character.
bool IsWritableText(const wchar_t* text)
{
    for (const wchar_t* p = text; *p != L'\0'; ++p) {
        if (*p < 0x20 || *p == 0x7F || iswcntrl(static_cast<wint_t>(*p))) {
            return false;
        }
    }
    return true;
}

// A key that reads back as the same key: besides a writable text, no "=",
// and not the start of a comment or of a section header.
bool IsWritableKey(const wchar_t* key)
{
    if (!IsWritableText(key) || wcschr(key, L'=') != nullptr) {
        return false;
    }
    // Leading blanks are skipped because reading trims the line: "  ;a" would come back as a
    // comment.
    const wchar_t* p = key;
    while (*p != L'\0' && iswspace(static_cast<wint_t>(*p))) {
        ++p;
    }
    return *p != L';' && *p != L'[';
}

bool IsWritableSection(const wchar_t* section)
{
    return IsWritableText(section) && wcschr(section, L']') == nullptr;
}

// The narrow bytes of a wide text; false when the platform's conversion
// cannot represent it.
bool ToNarrow(const wchar_t* text, std::string& narrow)
{
    mbstate_t state{};
    const wchar_t* p = text;
    // The first pass only measures, without the terminator, and finds characters that cannot be
    // converted; the second pass fills the string.
    size_t length = wcsrtombs(nullptr, &p, 0, &state);
    if (length == static_cast<size_t>(-1)) {
        return false;
    }
    narrow.assign(length, '\0');
    state = mbstate_t{};
    p = text;
    wcsrtombs(&narrow[0], &p, length, &state);
    return true;
}

std::wstring Trimmed(const wchar_t* text)
{
    // _trim edits its argument in place, so it works on a copy that includes the terminator.
    std::vector<wchar_t> copy(text, text + wcslen(text) + 1);
    return std::wstring(_trim(copy.data()));
}

const char kLineEnd[] = "\r\n";

} // namespace

// Texts are appended while they fit in the room of size - 2 characters; a
// text that fills the room exactly, or is cut to the room left, ends the
// list. The result counts the characters before the final terminator, less
// one.
class DIniImpl::ListWriter {
public:
    // Needs size of at least 2, which the callers check; with less, size - 2 would wrap round to a
    // huge room.
    ListWriter(wchar_t* buffer, int size)
        : m_buffer(buffer), m_left(static_cast<size_t>(size) - 2), m_position(0), m_ended(false)
    {
        m_buffer[0] = L'\0';
        m_buffer[1] = L'\0';
    }

    // False once the list has ended.
    bool Add(const wchar_t* text)
    {
        if (m_ended) {
            return false;
        }
        size_t length = wcslen(text);
        // With size 10 the room is 8. "ab" leaves 5, "cde" leaves 1, and "f" then fills the room
        // exactly and ends the list. Finish puts the last terminator at index 9 and returns 8.
        if (length < m_left) {
            Copy(text, length);
            m_left -= length + 1;
            return true;
        }
        Copy(text, length == m_left ? length : m_left);
        m_left = 0;
        m_ended = true;
        return false;
    }

    int Finish()
    {
        // The list's extra terminator fits even when the room is used up, because the constructor
        // kept two characters back.
        m_buffer[m_position] = L'\0';
        return m_position == 0 ? 0 : static_cast<int>(m_position - 1);
    }

private:
    void Copy(const wchar_t* text, size_t length)
    {
        wmemcpy(m_buffer + m_position, text, length);
        m_buffer[m_position + length] = L'\0';
        m_position += length + 1;
    }

    wchar_t* m_buffer;
    size_t m_left;
    size_t m_position;
    bool m_ended;
};

DIniImpl::DIniImpl()
    : m_file(nullptr),
      m_lineStart(0),
      m_line(new (std::nothrow) wchar_t[kLineSize]),
      m_value(nullptr),
      m_lineSize(kLineSize),
      m_mode("rb")
{
    m_path[0] = L'\0';
    if (m_line != nullptr) {
        m_line[0] = L'\0';
    }
}

DIniImpl::~DIniImpl()
{
    Close();
    delete[] m_line;
}

int DIniImpl::Open(const wchar_t* path)
{
    // The old file is closed first, so a failed open leaves m_file null and not on the previous
    // file.
    Close();
    m_lineStart = 0;
    m_value = nullptr;
    if (path == nullptr) {
        m_path[0] = L'\0';
        return 0;
    }
    // Reopen passes m_path itself, which needs no copy.
    if (path != m_path) {
        const size_t length = wcslen(path);
        if (length > kPathSize - 1) {
            // Cut short it would name another file, which the open might
            // even create.
            m_path[0] = L'\0';
            return 0;
        }
        wmemmove(m_path, path, length);
        m_path[length] = L'\0';
    }
    std::string narrow;
    if (!ToNarrow(m_path, narrow) || narrow.empty()) {
        return 0;
    }
    m_file = fopenLINUX(narrow.c_str(), m_mode);
    // A missing file is created whatever the mode, so even a read operation leaves an empty file
    // behind.
    if (m_file == nullptr && errno == ENOENT) {
        m_file = fopenLINUX(narrow.c_str(), "wb+");
    }
    return m_file != nullptr ? 1 : 0;
}

// m_path is kept, so a later operation opens the same file again.
void DIniImpl::Close()
{
    if (m_file != nullptr) {
        fclose(m_file);
        m_file = nullptr;
    }
}

bool DIniImpl::Reopen(const char* mode)
{
    m_mode = mode;
    return Open(m_path) == 1;
}

bool DIniImpl::ReadLine()
{
    if (myfgetws(m_line, m_lineSize, m_file) == nullptr) {
        return false;
    }
    _trim(m_line);
    return true;
}

bool DIniImpl::NextSection()
{
    for (;;) {
        // Taken before the read, so it is the offset of the header line itself, or the end of the
        // file when no header follows.
        m_lineStart = ftell(m_file);
        if (!ReadLine()) {
            return false;
        }
        if (IsHeader(m_line)) {
            wchar_t* close = wcschr(m_line, L']');
            *close = L'\0';
            // The count takes in the terminator just written: for "[abc]" the bracket is at index
            // 4, and 4 characters, "abc" and its terminator, move down.
            wmemmove(m_line, m_line + 1, static_cast<size_t>(close - m_line));
            _trim(m_line);
            return true;
        }
    }
}

// Reads to the next key line and splits it in place, so m_line holds the key and m_value points
// into the same buffer; both last only until the next read. It also stops at the next header,
// which keeps a key search inside its section.
DIniImpl::KeyScan DIniImpl::NextKey()
{
    m_lineStart = ftell(m_file);
    for (;;) {
        if (!ReadLine()) {
            return KeyScan::EndOfFile;
        }
        if (m_line[0] == L';') {
            // The line start stays at the first of a run of comment lines.
            continue;
        }
        if (IsHeader(m_line)) {
            return KeyScan::Header;
        }
        wchar_t* equals = wcschr(m_line, L'=');
        if (equals == nullptr) {
            // A blank line or one without "=" breaks the run, so comments above it do not belong
            // to the next key.
            m_lineStart = ftell(m_file);
            continue;
        }
        *equals = L'\0';
        _rtrim(m_line);
        m_value = _ltrim(equals + 1);
        return KeyScan::Key;
    }
}

// Searches from the current position, so it must follow a reopen for the first section of that
// name to win.
bool DIniImpl::FindSection(const wchar_t* name)
{
    if (name == nullptr) {
        return false;
    }
    std::wstring sought = Trimmed(name);
    while (NextSection()) {
        if (_stricmp(m_line, sought.c_str()) == 0) {
            return true;
        }
    }
    return false;
}

// Must follow a successful FindSection. After a miss, m_lineStart is where a new key can go:
// before the comments directly above the next header, or at the end of the file.
bool DIniImpl::FindKey(const wchar_t* name)
{
    if (name == nullptr) {
        return false;
    }
    std::wstring sought = Trimmed(name);
    while (NextKey() == KeyScan::Key) {
        if (_stricmp(m_line, sought.c_str()) == 0) {
            return true;
        }
    }
    return false;
}

long DIniImpl::FileSize()
{
    if (fseek(m_file, 0, SEEK_END) != 0) {
        return -1;
    }
    return ftell(m_file);
}

bool DIniImpl::WriteAt(long offset, const std::string& bytes)
{
    if (fseek(m_file, offset, SEEK_SET) != 0) {
        return false;
    }
    if (fwrite(bytes.data(), 1, bytes.size(), m_file) != bytes.size()) {
        return false;
    }
    return fflush(m_file) == 0;
}

bool DIniImpl::Truncate(long length)
{
    // ftruncate works on the descriptor beneath the stream, so buffered bytes must go out first;
    // flushed later, they could land beyond the cut.
    if (fflush(m_file) != 0) {
        return false;
    }
    return ftruncate(fileno(m_file), length) == 0;
}

// Moves everything from source to the end of the file so that it starts at target. A move toward
// the start shortens the file; a move toward the end leaves a gap of old bytes for the caller to
// overwrite. Equal offsets change nothing.
bool DIniImpl::FileMove(long source, long target)
{
    if (!Reopen("rb+")) {
        return false;
    }
    long size = FileSize();
    if (size < 0 || target < 0) {
        return false;
    }
    if (source > size) {
        source = size;
    }
    char chunk[kMoveChunk];
    bool moved = true;
    if (target < source) {
        // Toward the start: front to back, then cut after the moved bytes.
        for (long offset = source; moved && offset < size;) {
            long count = size - offset < kMoveChunk ? size - offset : kMoveChunk;
            // The seek between fread and fwrite is also required by the C library when a stream
            // switches between reading and writing.
            moved = fseek(m_file, offset, SEEK_SET) == 0 &&
                    fread(chunk, 1, static_cast<size_t>(count), m_file) == static_cast<size_t>(count) &&
                    fseek(m_file, target + (offset - source), SEEK_SET) == 0 &&
                    fwrite(chunk, 1, static_cast<size_t>(count), m_file) == static_cast<size_t>(count);
            offset += count;
        }
        // With size 100, source 60 and target 40, the 40 moved bytes end at 80, and the file is
        // cut there.
        moved = moved && Truncate(target + (size - source));
    } else if (target > source) {
        // Toward the end: back to front, so no byte is overwritten before it
        // has been read.
        for (long end = size; moved && end > source;) {
            long count = end - source < kMoveChunk ? end - source : kMoveChunk;
            moved = fseek(m_file, end - count, SEEK_SET) == 0 &&
                    fread(chunk, 1, static_cast<size_t>(count), m_file) == static_cast<size_t>(count) &&
                    fseek(m_file, target + (end - count - source), SEEK_SET) == 0 &&
                    fwrite(chunk, 1, static_cast<size_t>(count), m_file) == static_cast<size_t>(count);
            end -= count;
        }
        moved = moved && fflush(m_file) == 0;
    }
    // Reopened even after a failed move; the caller's WriteAt uses this new stream.
    return Reopen("rb+") && moved;
}

int DIniImpl::GetSectionNames(wchar_t* buffer, int size)
{
    // A list needs room for two terminators, hence at least 2 characters.
    if (!Reopen("rb") || buffer == nullptr || size <= 1) {
        return 0;
    }
    ListWriter list(buffer, size);
    // Add copies the name before the next NextSection overwrites m_line.
    while (NextSection() && list.Add(m_line)) {
    }
    return list.Finish();
}

int DIniImpl::GetKeyNames(const wchar_t* section, wchar_t* buffer, int size)
{
    if (!Reopen("rb") || buffer == nullptr || size <= 1) {
        return 0;
    }
    ListWriter list(buffer, size);
    if (FindSection(section)) {
        while (NextKey() == KeyScan::Key && list.Add(m_line)) {
        }
    }
    return list.Finish();
}

int DIniImpl::GetSection(const wchar_t* section, wchar_t* buffer, int size)
{
    if (!Reopen("rb") || buffer == nullptr || size <= 1) {
        return 0;
    }
    ListWriter list(buffer, size);
    if (FindSection(section)) {
        std::wstring entry;
        while (NextKey() == KeyScan::Key) {
            entry.assign(m_line);
            entry.push_back(L'=');
            // Rebuilt from the trimmed parts, so "a = 1" in the file is listed as "a=1".
            entry.append(m_value);
            if (!list.Add(entry.c_str())) {
                break;
            }
        }
    }
    return list.Finish();
}

int DIniImpl::GetKeyValue(const wchar_t* section, const wchar_t* key, const wchar_t* defaultValue,
                          wchar_t* out, int size)
{
    if (!Reopen("rb") || out == nullptr || size <= 0) {
        return 0;
    }
    const wchar_t* result = defaultValue;
    if (FindSection(section) && FindKey(key)) {
        result = m_value;
    }
    if (result == nullptr) {
        out[0] = L'\0';
        return 0;
    }
    size_t length = wcslen(result);
    // With size 5 the value "abcdef" becomes "abcd" and 4 is returned.
    if (length > static_cast<size_t>(size) - 1) {
        length = static_cast<size_t>(size) - 1;
    }
    // wmemmove allows defaultValue to overlap out.
    wmemmove(out, result, length);
    out[length] = L'\0';
    return static_cast<int>(length);
}

int DIniImpl::PutKeyValue(const wchar_t* section, const wchar_t* key, const wchar_t* value)
{
    // Refused before the file is touched: a text that would not read back as
    // written (a line break would even add lines of its own).
    if (section == nullptr || key == nullptr || !IsWritableSection(section) || !IsWritableKey(key) ||
        (value != nullptr && !IsWritableText(value))) {
        return 0;
    }
    std::string narrowSection, narrowKey, narrowValue;
    if (!ToNarrow(section, narrowSection) || !ToNarrow(key, narrowKey) ||
        (value != nullptr && !ToNarrow(value, narrowValue))) {
        return 0;
    }
    if (!Reopen("rb+")) {
        return 0;
    }

    if (value == nullptr) {
        if (!FindSection(section) || !FindKey(key)) {
            return 1;
        }
        long start = m_lineStart;
        // This call only advances m_lineStart to the start of what follows, which then closes up
        // over the key. For "a=1", ";x", "b=2", deleting a moves from the ";x" line, so that
        // comment stays with b. Blank lines between the two keys go as well.
        NextKey();
        return FileMove(m_lineStart, start) ? 1 : 0;
    }

    std::string line = narrowKey + "=" + narrowValue + kLineEnd;
    if (!FindSection(section)) {
        long end = FileSize();
        // The leading line end puts the header on a line of its own even if the last line was
        // unfinished.
        return end >= 0 && WriteAt(end, kLineEnd + ("[" + narrowSection + "]") + kLineEnd + line) ? 1 : 0;
    }
    long start;
    long end;
    if (FindKey(key)) {
        // The replaced range runs from the key's first comment line to the end of the key line,
        // where the stream now stands.
        start = m_lineStart;
        end = ftell(m_file);
    } else {
        start = m_lineStart;
        end = start;
        // At the end of a file whose last line has no line end, the new
        // line must not join it.
        long size = FileSize();
        if (start == size && size > 0 && fseek(m_file, size - 1, SEEK_SET) == 0 && fgetc(m_file) != '\n') {
            // This must happen before the move below, which sizes the gap from line.
            line.insert(0, kLineEnd);
        }
    }
    if (start < 0 || end < 0) {
        return 0;
    }
    // The tail moves first, or the write would overwrite what follows. If a range from 100 to 130
    // gets a 20-byte line, the tail moves from 130 to 120 and the line fills 100 to 119.
    return FileMove(end, start + static_cast<long>(line.size())) && WriteAt(start, line) ? 1 : 0;
}

int DIniImpl::PutSection(const wchar_t* section, const wchar_t* entries)
{
    if (section == nullptr || !IsWritableSection(section)) {
        return 0;
    }
    std::string narrowSection;
    if (!ToNarrow(section, narrowSection)) {
        return 0;
    }
    std::string text = "[" + narrowSection + "]" + kLineEnd;
    if (entries != nullptr) {
        std::string narrowEntry;
        // All entries are checked and converted before the file is opened, so a refused one leaves
        // it unchanged.
        for (const wchar_t* entry = entries; *entry != L'\0'; entry += wcslen(entry) + 1) {
            if (!IsWritableText(entry) || !ToNarrow(entry, narrowEntry)) {
                return 0;
            }
            text += narrowEntry + kLineEnd;
        }
    }
    if (!Reopen("rb+")) {
        return 0;
    }

    if (!FindSection(section)) {
        if (entries == nullptr) {
            return 1;
        }
        long end = FileSize();
        return end >= 0 && WriteAt(end, kLineEnd + text) ? 1 : 0;
    }
    // The section's lines run up to the next header line itself: the
    // comment lines above that header go with the section.
    long headerStart = m_lineStart;
    // Keeps this section's offset in headerStart first, since the scan overwrites m_lineStart.
    bool headerFollows = NextSection();
    long nextStart = m_lineStart;
    if (headerStart < 0 || nextStart < 0) {
        return 0;
    }

    if (entries == nullptr) {
        // The last section has no tail to keep, so cutting the file at its header is enough.
        bool removed = headerFollows ? FileMove(nextStart, headerStart) : Truncate(headerStart);
        return removed ? 1 : 0;
    }
    // Leaves exactly text.size() bytes at headerStart: with the header at 200, the next at 260 and
    // 50 bytes of text, the tail moves to 250.
    bool room = headerFollows ? FileMove(nextStart, headerStart + static_cast<long>(text.size()))
                              : Truncate(headerStart);
    return room && WriteAt(headerStart, text) ? 1 : 0;
}
