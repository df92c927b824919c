// DIni: the INI files of the driver, read and written through a
// Windows-profile-style interface. Nothing is kept in memory between calls:
// every operation reopens the file and scans it from the start, and every
// write edits the file in place.
//
// File grammar: lines end with LF (a CR before it belongs to the line end);
// every line is trimmed. "[name]" starts a section; inside a section ";"
// starts a comment and "key = value" is a key line. Section names and keys
// match without regard to case; the first section and the first key of a
// name win. Comment lines directly above a key belong to it: replacing or
// deleting the key removes them too.
//
// Lists (GetSectionNames, GetKeyNames, GetSection) are texts each followed
// by a terminator, the whole followed by one more terminator; GetSection
// lists "key=value". Sizes count wide characters.
//
// Every whole operation of every DIni in the process runs under one
// process-wide lock, so two writers, or a writer and a reader, never see or
// leave a half-edited file.
#pragma once

class DIniImpl;

class IIni {
public:
    virtual ~IIni() {}
    // 1 when the file is open (it is created empty when it does not exist).
    virtual int Open(const wchar_t* path) = 0;
    virtual void Close() = 0;
    // Names of all section headers in file order, duplicates included.
    virtual int GetSectionNames(wchar_t* buffer, int size) = 0;
    // Keys of the section in file order.
    virtual int GetKeyNames(const wchar_t* section, wchar_t* buffer, int size) = 0;
    // Entries "key=value" of the section in file order.
    virtual int GetSection(const wchar_t* section, wchar_t* buffer, int size) = 0;
    // Replaces or adds the whole section from entries (texts each followed
    // by a terminator, ended by an empty text); null entries delete it.
    virtual int PutSection(const wchar_t* section, const wchar_t* entries) = 0;
    // The key's value (or defaultValue when section or key is missing) into
    // out, at most size - 1 characters and a terminator; returns the number
    // of characters copied.
    virtual int GetKeyValue(const wchar_t* section, const wchar_t* key, const wchar_t* defaultValue,
                            wchar_t* out, int size) = 0;
    // Replaces or adds the key; a null value deletes it. 1 on success (also
    // when there was nothing to delete); 0 when the file cannot be opened,
    // section or key is null, or a text cannot be written safely (a control
    // character, "=" in the key, "]" in the section name, ...).
    virtual int PutKeyValue(const wchar_t* section, const wchar_t* key, const wchar_t* value) = 0;
};

class DIni : public IIni {
public:
    // A non-null path is opened at once for reading.
    explicit DIni(const wchar_t* path = nullptr);
    ~DIni() override;

    DIni(const DIni&) = delete;
    DIni& operator=(const DIni&) = delete;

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
    // Owned; null when it could not be built, and then every operation
    // returns 0.
    DIniImpl* m_impl;
};
