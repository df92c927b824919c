// DIniImpl: the line scanner and file editor behind DIni. Not locked:
// DIni serialises every call into it behind the process-wide INI lock.
#pragma once

#include "portability/dini.h"

#include <cstdio>
#include <string>

class DIniImpl : public IIni {
public:
    // Wide characters of the remembered path, terminator included.
    static constexpr int kPathSize = 4096;
    // Wide characters of the line buffer: lines hold at most 2047.
    static constexpr int kLineSize = 2048;
    // Bytes copied at a time when the rest of a file is moved.
    static constexpr long kMoveChunk = 2048;

    DIniImpl();
    ~DIniImpl() override;

    DIniImpl(const DIniImpl&) = delete;
    DIniImpl& operator=(const DIniImpl&) = delete;

    bool IsUsable() const { return m_line != nullptr; }

    int Open(const wchar_t* path) override;
    void Close() override;
    int GetSectionNames(wchar_t* buffer, int size) override;
    int GetKeyNames(const wchar_t* section, wchar_t* buffer, int size) override;
    int GetSection(const wchar_t* section, wchar_t* buffer, int size) override;
    int PutSection(const wchar_t* section, const wchar_t* entries) override;
    int GetKeyValue(const wchar_t* section, const wchar_t* key, const wchar_t* defaultValue,
                    wchar_t* out, int size) override;
    int PutKeyValue(const wchar_t* section, const wchar_t* key, const wchar_t* value) override;

private:
    // How a key scan ended.
    enum class KeyScan { Key, Header, EndOfFile };

    // Builds a list of texts into a caller's buffer (see GetSectionNames).
    class ListWriter;

    // Reopens the remembered path in mode, from offset 0.
    bool Reopen(const char* mode);
    // Reads the next line into the line buffer, trimmed; false at the end.
    bool ReadLine();
    // Next section header; its trimmed name is left in the line buffer and
    // m_lineStart is the start of the header line.
    bool NextSection();
    // Next key of the current section; on Key the key is in the line buffer
    // and m_value points at its value, and m_lineStart is where the key's
    // text begins (its comment lines included).
    KeyScan NextKey();
    bool FindSection(const wchar_t* name);
    bool FindKey(const wchar_t* name);
    long FileSize();
    // Moves the bytes from source to the end of the file so that they begin
    // at target; the file shrinks or grows accordingly.
    bool FileMove(long source, long target);
    // Writes bytes at offset and flushes.
    bool WriteAt(long offset, const std::string& bytes);
    bool Truncate(long length);

    // Remembered path: the file last opened.
    wchar_t m_path[kPathSize];
    FILE* m_file;
    // Offset recorded by the scanners (see NextSection and NextKey).
    long m_lineStart;
    // Current line, owned.
    wchar_t* m_line;
    // Value of the current key line, inside m_line.
    wchar_t* m_value;
    int m_lineSize;
    // Mode of the next open: "rb" for reading operations, "rb+" for writing.
    const char* m_mode;
};
