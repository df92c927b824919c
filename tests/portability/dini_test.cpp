// The INI engine on real files: exact bytes after every kind of edit, the
// list formats, the refused writes and whole operations under concurrency.
#include "portability/dini.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs DIni on INI files in a temporary directory and compares returned lengths, output buffers
// and the bytes left on disk. Tables drive the reads, lists, edits and refused writes; each case
// rewrites the file and opens a new DIni, so it does not depend on the one before. SetUp makes the
// directory and both forms of the path: DIni gets the wide one, while Write, Read and Exists use
// the narrow one to go past the engine. TearDown removes test.ini and its directory, so a test
// that makes other entries has to remove them itself. The last test runs two writers and a reader
// on one file.
class IniFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X characters.
        char pattern[] = "/tmp/velko_dini_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_path = m_dir + "/test.ini";
        // Widening byte by byte is enough because the path is plain ASCII.
        m_widePath = std::wstring(m_path.begin(), m_path.end());
    }
    void TearDown() override
    {
        unlink(m_path.c_str());
        // Removes the directory only when it is empty, so the file has to go first.
        rmdir(m_dir.c_str());
    }

    void Write(const std::string& bytes)
    {
        // Binary mode keeps CR LF and lone LF as given. The stream closes on return, so a DIni
        // opened afterwards sees the whole text.
        std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    // A missing file reads as an empty string too; use Exists to tell the two apart.
    std::string Read() const
    {
        std::ifstream in(m_path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool Exists() const { return access(m_path.c_str(), F_OK) == 0; }
    const wchar_t* Path() const { return m_widePath.c_str(); }

    std::string m_dir;
    std::string m_path;
    std::wstring m_widePath;
};

// A list result as a string, terminators included, cut at size.
std::wstring ListText(const wchar_t* buffer, int size)
{
    // The explicit length keeps the embedded terminators, where a string made from the pointer
    // alone would end at the first one.
    return std::wstring(buffer, static_cast<size_t>(size));
}

// ---------------------------------------------------------------------------
// Reads

struct ReadCase {
    const char* name;
    std::string file;
    const wchar_t* section;
    const wchar_t* key;
    const wchar_t* defaultValue;
    // Room in characters with the terminator included: a size of 4 lets 123 through from 12345.
    int size;
    const wchar_t* expected;
    // The length of the text delivered, without its terminator. A default counts like a value, so
    // dflt gives 4.
    int result;
};

TEST_F(IniFile, GetKeyValueFollowsTheGrammar)
{
    // Longer than the 2047 characters kept of a line. The rest has to be skipped, or it would be
    // taken for a line of its own before j is found.
    const std::string kLong(3000, 'v');
    const ReadCase cases[] = {
        {"blanks in brackets and around =", "[  Vendor Info ]\r\n  Name  =  Velko Box \r\n", L"vendor info",
         L"NAME", L"d", 64, L"Velko Box", 9},
        {"sought name is trimmed", "[S]\r\nk=1\r\n", L"  S ", L" k ", nullptr, 64, L"1", 1},
        {"LF line ends", "[S]\nk=lf\n", L"S", L"k", nullptr, 64, L"lf", 2},
        {"key above the first header", "k=top\r\n[S]\r\nj=1\r\n", L"S", L"k", L"dflt", 64, L"dflt", 4},
        {"only the first of two sections", "[S]\r\na=1\r\n[s]\r\nk=2\r\n", L"S", L"k", L"none", 64, L"none", 4},
        {"first key of a name wins", "[S]\r\nk=1\r\nK=2\r\n", L"S", L"k", nullptr, 64, L"1", 1},
        {"value cut to size - 1", "[S]\r\nk=12345\r\n", L"S", L"k", nullptr, 4, L"123", 3},
        {"default cut to size - 1", "[S]\r\n", L"S", L"k", L"abcdef", 3, L"ab", 2},
        {"missing, no default", "[S]\r\n", L"S", L"k", nullptr, 64, L"", 0},
        {"comment is no key", "[S]\r\n;k=1\r\n", L"S", L"k", L"d", 64, L"d", 1},
        {"value with = and ;", "[S]\r\nk = a=b;c\r\n", L"S", L"k", nullptr, 64, L"a=b;c", 5},
        {"next header ends the section", "[S]\r\n[T]\r\nk=1\r\n", L"S", L"k", L"d", 64, L"d", 1},
        {"text after ] ignored", "[S] trailing\r\nk=1\r\n", L"S", L"k", nullptr, 64, L"1", 1},
        {"line cut at 2047", "[S]\r\nk=" + kLong + "\r\nj=2\r\n", L"S", L"j", nullptr, 64, L"2", 1},
        {"null section", "[S]\r\nk=1\r\n", nullptr, L"k", L"d", 64, L"d", 1},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.file);
        DIni ini(Path());
        wchar_t out[64];
        // The filling holds no terminator, so the comparison below succeeds only if GetKeyValue
        // wrote one.
        wmemset(out, L'#', 64);
        EXPECT_EQ(ini.GetKeyValue(c.section, c.key, c.defaultValue, out, c.size), c.result);
        EXPECT_STREQ(out, c.expected);
        EXPECT_EQ(Read(), c.file) << "a read never changes the file";
    }
}

TEST_F(IniFile, LongLineIsCutToItsFirst2047Characters)
{
    Write("[S]\r\nk=" + std::string(3000, 'v') + "\r\n");
    DIni ini(Path());
    // The buffer is larger than the value, so the cut comes from the line limit and not from the
    // room.
    std::vector<wchar_t> out(4000);
    // The key and its equals sign take two of the 2047 characters, which leaves 2045.
    EXPECT_EQ(ini.GetKeyValue(L"S", L"k", nullptr, out.data(), 4000), 2045);
    EXPECT_EQ(std::wstring(out.data()), std::wstring(2045, L'v'));
}

TEST_F(IniFile, ReadingAMissingFileCreatesItEmpty)
{
    ASSERT_FALSE(Exists());
    DIni ini(Path());
    wchar_t out[16];
    EXPECT_EQ(ini.GetKeyValue(L"S", L"k", L"dflt", out, 16), 4);
    EXPECT_STREQ(out, L"dflt");
    // Opening creates the file even when the first call is a read.
    EXPECT_TRUE(Exists());
    EXPECT_EQ(Read(), "");
}

TEST_F(IniFile, NothingToOpenLeavesTheOutputUntouched)
{
    // The directory is missing as well, so the file cannot be created. The call then returns 0 and
    // does not deliver the default, unlike a read of a missing key.
    DIni ini(L"/nonexistent-dir/x.ini");
    wchar_t out[8] = L"keep";
    EXPECT_EQ(ini.GetKeyValue(L"S", L"k", L"d", out, 8), 0);
    EXPECT_STREQ(out, L"keep");
    wchar_t list[8] = L"keep";
    EXPECT_EQ(ini.GetSectionNames(list, 8), 0);
    EXPECT_STREQ(list, L"keep");
    EXPECT_EQ(ini.PutKeyValue(L"S", L"k", L"v"), 0);
    // From here the file can be opened, and it is the null buffer or the size of 0 that makes the
    // call return 0.
    Write("[S]\r\nk=1\r\n");
    DIni good(Path());
    EXPECT_EQ(good.GetKeyValue(L"S", L"k", L"d", nullptr, 8), 0);
    EXPECT_EQ(good.GetKeyValue(L"S", L"k", L"d", out, 0), 0);
    EXPECT_STREQ(out, L"keep");
}

TEST_F(IniFile, PathLongerThan255BytesIsOpenedWhole)
{
    // The whole path comes to 328 characters, while each single name stays under the 255 bytes
    // that common file systems allow.
    const std::string directory = m_dir + "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    const std::string path = directory + "/" + std::string(100, 'f') + ".ini";
    {
        DIni ini(std::wstring(path.begin(), path.end()).c_str());
        EXPECT_EQ(ini.PutKeyValue(L"S", L"k", L"long"), 1);
    }
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A section added to an empty file starts with a line end, so the first line is blank.
    EXPECT_EQ(text, "\r\n[S]\r\nk=long\r\n");
    // TearDown does not know these entries, and its rmdir would fail on a directory that still
    // holds them.
    unlink(path.c_str());
    rmdir(directory.c_str());
}

// A path of more than 4095 characters is refused whole: the first 4095
// would name another file, and the open would create it empty.
TEST_F(IniFile, PathLongerThan4095CharactersIsRefused)
{
    std::vector<std::string> directories;
    std::string directory = m_dir;
    // Each round adds a slash and 250 characters, and goes on while a slash and a 61-character
    // file name still fit after it. From the 22 characters of m_dir, sixteen rounds lead to 4038.
    while (directory.size() + 1 + 250 + 1 + 61 <= 4100) {
        directory += "/" + std::string(250, 'd');
        ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
        directories.push_back(directory);
    }
    // The file name fills the path to 4100: 4100 - 4038 - 1 - 4 leaves 57 letters before the
    // extension.
    const std::string name(4100 - directory.size() - 1 - 4, 'f');
    const std::string path = directory + "/" + name + ".ini";
    ASSERT_EQ(path.size(), 4100u);
    // Drops the last five characters, f.ini, which leaves a valid name in a directory that exists.
    // A cut open could therefore succeed, and the stat below would find its file.
    const std::string cut = path.substr(0, 4095);
    {
        DIni ini(std::wstring(path.begin(), path.end()).c_str());
        wchar_t out[8] = L"keep";
        EXPECT_EQ(ini.GetKeyValue(L"S", L"k", L"d", out, 8), 0);
        EXPECT_STREQ(out, L"keep");
        EXPECT_EQ(ini.PutKeyValue(L"S", L"k", L"v"), 0);
    }
    struct stat info;
    EXPECT_NE(stat(cut.c_str(), &info), 0) << "a file was made at the cut path";
    EXPECT_NE(stat(path.c_str(), &info), 0);
    unlink(cut.c_str());
    // Deepest first, since rmdir refuses a directory that still has entries.
    for (auto it = directories.rbegin(); it != directories.rend(); ++it) rmdir(it->c_str());
}

TEST_F(IniFile, BackslashesInThePathAreSeparators)
{
    Write("[S]\r\nk=back\r\n");
    std::wstring windowsPath(Path());
    // Only the last separator changes. In a POSIX path a backslash is an ordinary character, so
    // without conversion the open would name a different file directly under /tmp.
    windowsPath[windowsPath.rfind(L'/')] = L'\\';
    DIni ini(windowsPath.c_str());
    wchar_t out[16];
    EXPECT_EQ(ini.GetKeyValue(L"S", L"k", nullptr, out, 16), 4);
    EXPECT_STREQ(out, L"back");
}

// ---------------------------------------------------------------------------
// Lists

struct ListCase {
    const char* name;
    std::string file;
    int kind;  // 0 section names, 1 key names, 2 section entries
    // Null for the section names, which belong to no section.
    const wchar_t* section;
    // Two places go to the closing terminators. With a size of 5, A and its terminator leave one
    // place for BC, which is cut to B.
    int size;
    std::wstring expected;  // the first size characters of the buffer
    // Counts the terminators between entries but not the two at the end: A, a terminator and BC
    // give 4.
    int result;
};

TEST_F(IniFile, ListFormats)
{
    using namespace std::string_literals;
    const ListCase cases[] = {
        {"names fit", "[A]\r\n[BC]\r\n", 0, nullptr, 10, L"A\0BC\0\0####"s, 4},
        {"name cut to the room", "[A]\r\n[BC]\r\n", 0, nullptr, 5, L"A\0B\0\0"s, 3},
        {"room filled exactly", "[A]\r\n[BC]\r\n[D]\r\n", 0, nullptr, 6, L"A\0BC\0\0"s, 4},
        {"one three-character name", "[ABC]\r\n", 0, nullptr, 10, L"ABC\0\0#####"s, 3},
        {"duplicates and trimmed names", "[ a ]\r\nx=1\r\n[A]\r\n", 0, nullptr, 10, L"a\0A\0\0#####"s, 3},
        {"no sections", "k=1\r\n", 0, nullptr, 4, L"\0\0##"s, 0},
        {"keys in file order", "[S]\r\nb=1\r\n;c\r\na = 2\r\njunk\r\n[T]\r\nz=1\r\n", 1, L"s", 10,
         L"b\0a\0\0#####"s, 3},
        {"keys of a missing section", "[S]\r\nb=1\r\n", 1, L"T", 6, L"\0\0####"s, 0},
        {"entries key=value", "[S]\r\n k = v \r\nx=\r\n", 2, L"S", 12, L"k=v\0x=\0\0####"s, 6},
        {"entry cut", "[S]\r\nkey=value\r\n", 2, L"S", 7, L"key=v\0\0"s, 5},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.file);
        DIni ini(Path());
        // Places that still hold the filling show that nothing was written past the closing
        // terminators.
        std::vector<wchar_t> buffer(static_cast<size_t>(c.size), L'#');
        int result = c.kind == 0 ? ini.GetSectionNames(buffer.data(), c.size)
                     : c.kind == 1 ? ini.GetKeyNames(c.section, buffer.data(), c.size)
                                   : ini.GetSection(c.section, buffer.data(), c.size);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(ListText(buffer.data(), c.size), c.expected);
    }
    Write("[A]\r\n");
    DIni ini(Path());
    // One character cannot hold the two terminators of even an empty list, so the buffer stays as
    // it was.
    wchar_t one[1] = {L'#'};
    EXPECT_EQ(ini.GetSectionNames(one, 1), 0);
    EXPECT_EQ(one[0], L'#');
    EXPECT_EQ(ini.GetSectionNames(nullptr, 10), 0);
}

// ---------------------------------------------------------------------------
// Writes

enum class Op { PutKey, DeleteKey, PutSection, DeleteSection };

struct WriteCase {
    const char* name;
    std::string before;
    Op op;
    const wchar_t* section;
    std::wstring keyOrEntries;  // entries: texts separated by '\0'
    // Used by PutKey alone; the other operations ignore it.
    std::wstring value;
    std::string after;
};

TEST_F(IniFile, EditsGiveExactBytes)
{
    using namespace std::string_literals;
    const std::string big(3000, 'x');
    const std::wstring bigWide(3000, L'x');
    // A new key goes below the last line that belongs to its section but above the comments before
    // the next header, since those count as part of that next section. A new section is written
    // with a line end in front of its header: after a finished last line this makes a blank line,
    // and after an open one it merely ends that line.
    const WriteCase cases[] = {
        {"replace drops the comments above the key", "[S]\r\n;one\r\n;two\r\nk=old\r\nj=1\r\n", Op::PutKey,
         L"S", L"k", L"new", "[S]\r\nk=new\r\nj=1\r\n"},
        {"replace in the middle keeps what follows", "[A]\r\nx=1\r\n[S]\r\n K = v \r\n[T]\r\ny=2\r\n",
         Op::PutKey, L"s", L"k", L"longer value", "[A]\r\nx=1\r\n[S]\r\nk=longer value\r\n[T]\r\ny=2\r\n"},
        {"replace shrinks the file", "[S]\r\nk=a long old value\r\nj=1\r\n", Op::PutKey, L"S", L"k", L"v",
         "[S]\r\nk=v\r\nj=1\r\n"},
        {"value longer than the rest of the file", "[S]\r\nk=1\r\nz\r\n", Op::PutKey, L"S", L"k", bigWide,
         "[S]\r\nk=" + big + "\r\nz\r\n"},
        {"replace an LF line", "[S]\nk=1\nj=2\n", Op::PutKey, L"S", L"k", L"22", "[S]\nk=22\r\nj=2\n"},
        {"add before the comment above the next header", "[S]\r\na=1\r\n\r\n;about T\r\n[T]\r\n", Op::PutKey,
         L"S", L"b", L"2", "[S]\r\na=1\r\n\r\nb=2\r\n;about T\r\n[T]\r\n"},
        {"add at the end of the file", "[S]\r\na=1\r\n", Op::PutKey, L"S", L"b", L"2",
         "[S]\r\na=1\r\nb=2\r\n"},
        {"add after a last line without line end", "[S]\r\na=1", Op::PutKey, L"S", L"b", L"2",
         "[S]\r\na=1\r\nb=2\r\n"},
        {"add after a last junk line without line end", "[S]\r\njunk", Op::PutKey, L"S", L"b", L"2",
         "[S]\r\njunk\r\nb=2\r\n"},
        {"add to the first of two sections of a name", "[S]\r\na=1\r\n[S]\r\nk=1\r\n", Op::PutKey, L"S", L"k",
         L"v", "[S]\r\na=1\r\nk=v\r\n[S]\r\nk=1\r\n"},
        {"add a missing section", "[S]\r\na=1\r\n", Op::PutKey, L"N", L"k", L"v",
         "[S]\r\na=1\r\n\r\n[N]\r\nk=v\r\n"},
        {"add a missing section after an open last line", "[S]\r\na=1", Op::PutKey, L"N", L"k", L"v",
         "[S]\r\na=1\r\n[N]\r\nk=v\r\n"},
        {"add to an empty file", "", Op::PutKey, L"S", L"k", L"v", "\r\n[S]\r\nk=v\r\n"},
        {"empty value", "[S]\r\nk=1\r\n", Op::PutKey, L"S", L"k", L"", "[S]\r\nk=\r\n"},
        {"delete takes comments and the lines up to the next key",
         "[S]\r\n;c\r\nk=1\r\njunk\r\n\r\n;c2\r\nj=2\r\n", Op::DeleteKey, L"S", L"k", L"",
         "[S]\r\n;c2\r\nj=2\r\n"},
        {"delete stops at the comments above the next header", "[S]\r\nk=1\r\n\r\n;T\r\n[T]\r\nt=1\r\n",
         Op::DeleteKey, L"S", L"k", L"", "[S]\r\n;T\r\n[T]\r\nt=1\r\n"},
        {"delete the last key of the file", "[S]\r\na=1\r\nk=2\r\n", Op::DeleteKey, L"S", L"K", L"",
         "[S]\r\na=1\r\n"},
        {"delete a missing key", "[S]\r\na=1\r\n", Op::DeleteKey, L"S", L"k", L"", "[S]\r\na=1\r\n"},
        {"delete in a missing section", "[S]\r\nk=1\r\n", Op::DeleteKey, L"T", L"k", L"", "[S]\r\nk=1\r\n"},
        {"section replaced by more text", "[A]\r\na=1\r\n[B]\r\nb=1\r\n[C]\r\nc=1\r\n", Op::PutSection, L"B",
         L"x=1\0y=2"s, L"", "[A]\r\na=1\r\n[B]\r\nx=1\r\ny=2\r\n[C]\r\nc=1\r\n"},
        {"section replaced by less text, comments included",
         "[A]\r\na=1\r\n[B]\r\nb=1\r\nbb=22\r\n;C\r\n[C]\r\nc=1\r\n", Op::PutSection, L"B", L"x", L"",
         "[A]\r\na=1\r\n[B]\r\nx\r\n[C]\r\nc=1\r\n"},
        {"last section replaced", "[A]\r\na=1\r\n[B]\r\nb=1\r\n;tail\r\n", Op::PutSection, L"b", L"z=9", L"",
         "[A]\r\na=1\r\n[b]\r\nz=9\r\n"},
        {"section added", "[A]\r\na=1\r\n", Op::PutSection, L"N", L"n=1\0m=2"s, L"",
         "[A]\r\na=1\r\n\r\n[N]\r\nn=1\r\nm=2\r\n"},
        {"section emptied", "[A]\r\na=1\r\n[B]\r\nb=1\r\n", Op::PutSection, L"A", L"", L"",
         "[A]\r\n[B]\r\nb=1\r\n"},
        {"section deleted with the comments above the next header",
         "[A]\r\na=1\r\n[B]\r\nb=1\r\n;C\r\n[C]\r\n", Op::DeleteSection, L"B", L"", L"",
         "[A]\r\na=1\r\n[C]\r\n"},
        {"last section deleted", "[A]\r\na=1\r\n[B]\r\nb=1\r\n", Op::DeleteSection, L"B", L"", L"",
         "[A]\r\na=1\r\n"},
        {"missing section deleted", "[A]\r\na=1\r\n", Op::DeleteSection, L"B", L"", L"", "[A]\r\na=1\r\n"},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.before);
        DIni ini(Path());
        int result = 0;
        switch (c.op) {
        case Op::PutKey:
            result = ini.PutKeyValue(c.section, c.keyOrEntries.c_str(), c.value.c_str());
            break;
        case Op::DeleteKey:
            // A null value deletes the key, while an empty one keeps it as k= with nothing behind.
            result = ini.PutKeyValue(c.section, c.keyOrEntries.c_str(), nullptr);
            break;
        case Op::PutSection: {
            std::wstring entries = c.keyOrEntries;
            // Every text needs its own terminator and the list one more, so x=1 and y=2 end in
            // two. An empty list skips this step and consists of the closing terminator alone.
            if (!entries.empty()) {
                entries.push_back(L'\0');
            }
            entries.push_back(L'\0');
            result = ini.PutSection(c.section, entries.c_str());
            break;
        }
        case Op::DeleteSection:
            // Null removes the header along with its lines, where an empty list leaves the bare
            // header standing.
            result = ini.PutSection(c.section, nullptr);
            break;
        }
        // Deleting something that is not there also gives 1 and leaves the bytes as they were.
        EXPECT_EQ(result, 1);
        EXPECT_EQ(Read(), c.after);
    }
}

TEST_F(IniFile, WrittenKeysReadBack)
{
    Write("[S]\r\na=1\r\n");
    // One object does all the writes and reads, so each call has to work on the file as the
    // previous one left it.
    DIni ini(Path());
    ASSERT_EQ(ini.PutKeyValue(L"S", L"b", L"two"), 1);
    // The key a stands above b, and its longer value pushes b further down; the reads below check
    // that both survived.
    ASSERT_EQ(ini.PutKeyValue(L"S", L"a", L"one"), 1);
    ASSERT_EQ(ini.PutKeyValue(L"T", L"c", L"3"), 1);
    wchar_t out[16];
    EXPECT_EQ(ini.GetKeyValue(L"S", L"a", nullptr, out, 16), 3);
    EXPECT_STREQ(out, L"one");
    EXPECT_EQ(ini.GetKeyValue(L"S", L"b", nullptr, out, 16), 3);
    EXPECT_STREQ(out, L"two");
    EXPECT_EQ(ini.GetKeyValue(L"T", L"c", nullptr, out, 16), 1);
    // A null section or key is refused, because nothing names the place to write.
    EXPECT_EQ(ini.PutKeyValue(nullptr, L"k", L"v"), 0);
    EXPECT_EQ(ini.PutKeyValue(L"S", nullptr, L"v"), 0);
    EXPECT_EQ(ini.PutSection(nullptr, nullptr), 0);
}

struct RefusedWrite {
    const char* name;
    const wchar_t* section;
    const wchar_t* key;
    // Null asks for a deletion, which has to pass the same check of the names.
    const wchar_t* value;
};

TEST_F(IniFile, WritesThatWouldNotReadBackAreRefused)
{
    const std::string before = "[S]\r\nk=1\r\n[T]\r\nt=2\r\n";
    // Written as given, the first value would end its line and add a section header, and a key
    // with an equals sign would read back under a shorter name. The locale case needs the C
    // locale, where the last letter has no narrow form.
    const RefusedWrite cases[] = {
        {"CR LF in a value", L"S", L"k", L"1\r\n[Evil]\r\nx=1"},
        {"LF in a value", L"S", L"k", L"1\nz=2"},
        {"CR in a key", L"S", L"k\r", L"1"},
        {"LF in a section", L"S\n", L"k", L"1"},
        {"tab in a value", L"S", L"k", L"a\tb"},
        {"escape in a key", L"S", L"k\x1b", L"1"},
        {"DEL in a section", L"S\x7f", L"k", L"1"},
        {"= in a key", L"S", L"a=b", L"1"},
        {"] in a section", L"S]x", L"k", L"1"},
        {"key read as a comment", L"S", L" ;k", L"1"},
        {"key read as a header", L"S", L"[T]", L"1"},
        {"not representable in the locale", L"S", L"k", L"caf\x00e9"},
        {"delete with a bad key", L"S", L"k\n", nullptr},
    };
    for (const RefusedWrite& c : cases) {
        SCOPED_TRACE(c.name);
        Write(before);
        DIni ini(Path());
        EXPECT_EQ(ini.PutKeyValue(c.section, c.key, c.value), 0);
        // A refusal has to come before the first byte is written, so the file is compared and not
        // just the result.
        EXPECT_EQ(Read(), before);
    }
    using namespace std::string_literals;
    Write(before);
    DIni ini(Path());
    // The literal suffix keeps the embedded terminators. The second entry is the bad one, and a=1
    // before it must not be written either.
    std::wstring entries = L"a=1\0b=2\r\nc=3\0\0"s;
    EXPECT_EQ(ini.PutSection(L"S", entries.c_str()), 0);
    // A bad section name is refused even when the call would only delete.
    EXPECT_EQ(ini.PutSection(L"S]", nullptr), 0);
    EXPECT_EQ(Read(), before);
}

TEST_F(IniFile, RoomIsCountedInTheNarrowBytesWritten)
{
    // The wide characters below have no narrow form in the C locale.
    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
    Write("[S]\r\nk=1\r\nafter=intact\r\n[T]\r\nt=2\r\n");
    {
        DIni ini(Path());
        // Two wide characters, five bytes on disk.
        EXPECT_EQ(ini.PutKeyValue(L"S", L"k", L"\x00e9\x20ac"), 1);
        // The value grows from one byte to five, so the lines behind it move by four. Counting two
        // wide characters would move them by one and overwrite three bytes of them.
        EXPECT_EQ(Read(), "[S]\r\nk=\xc3\xa9\xe2\x82\xac\r\nafter=intact\r\n[T]\r\nt=2\r\n");
        EXPECT_EQ(ini.PutKeyValue(L"S", L"n\x00e9", L"x"), 1);
        EXPECT_EQ(Read(), "[S]\r\nk=\xc3\xa9\xe2\x82\xac\r\nafter=intact\r\nn\xc3\xa9=x\r\n[T]\r\nt=2\r\n");
        wchar_t out[8];
        // Reading converts back, so the length is two characters and not five bytes.
        EXPECT_EQ(ini.GetKeyValue(L"S", L"k", nullptr, out, 8), 2);
        EXPECT_STREQ(out, L"\x00e9\x20ac");
    }
    // Other tests expect the C locale, among them the refused write of a letter it cannot
    // represent.
    setlocale(LC_ALL, "C");
}

TEST_F(IniFile, BytesOutsideAsciiDoNotEndTheScan)
{
    // In the C locale such a byte is no character; the line still counts.
    Write("[S]\r\n;caf\xe9\r\nk=1\r\n");
    DIni ini(Path());
    // The scan has to get past the comment with the odd byte to find where the section ends. The
    // new key then follows k, and the byte itself stays as it was.
    ASSERT_EQ(ini.PutKeyValue(L"S", L"j", L"2"), 1);
    EXPECT_EQ(Read(), "[S]\r\n;caf\xe9\r\nk=1\r\nj=2\r\n");
}

TEST_F(IniFile, ConcurrentWritersAndReadersNeverTearTheFile)
{
    Write("[A]\r\na=0\r\n[B]\r\nb=0\r\n[C]\r\nc=constant\r\n");
    constexpr int kRounds = 150;
    // Lengths of 1 and 700 alternate, so the file grows and shrinks from round to round, and the
    // letter moves on as well: round 0 gives a single a, round 1 gives 700 times b.
    auto value = [](int round) { return std::wstring(round % 2 == 0 ? 1 : 700, L'a' + round % 26); };
    auto isValid = [&](const std::wstring& text) {
        if (text == L"0") {
            return true;
        }
        // A whole value repeats one letter at one of the two lengths. A mix of rounds or a partial
        // write breaks this, and so does the default, missing, which stands for a key not found.
        // The test for an empty text comes before text[0] is used.
        return !text.empty() && text.find_first_not_of(text[0]) == std::wstring::npos &&
               (text.size() == 1 || text.size() == 700);
    };
    // The threads just set this flag, and the main thread checks it after joining them.
    std::atomic<bool> failed{false};
    auto writer = [&](const wchar_t* section, const wchar_t* key) {
        // Each writer has its own object, so the operations have to stay whole between instances
        // and not merely between calls on one.
        DIni ini(Path());
        for (int round = 0; round < kRounds; ++round) {
            if (ini.PutKeyValue(section, key, value(round).c_str()) != 1) {
                failed = true;
            }
        }
    };
    std::atomic<bool> writing{true};
    auto reader = [&]() {
        std::vector<wchar_t> out(1024);
        while (writing) {
            DIni ini(Path());  // a reader that reopens, as a reconnecting link does
            const wchar_t* keys[][2] = {{L"A", L"a"}, {L"B", L"b"}};
            for (auto& k : keys) {
                ini.GetKeyValue(k[0], k[1], L"missing", out.data(), 1024);
                if (!isValid(out.data())) {
                    failed = true;
                }
            }
            // This section lies behind both edited ones and moves whenever their lengths change,
            // so a read during a half-done move would miss it or find it damaged.
            ini.GetKeyValue(L"C", L"c", L"missing", out.data(), 1024);
            if (std::wstring(out.data()) != L"constant") {
                failed = true;
            }
        }
    };
    std::thread readerThread(reader);
    std::thread first(writer, L"A", L"a");
    std::thread second(writer, L"B", L"b");
    first.join();
    second.join();
    // Cleared after both writers are done, so the reader overlaps all their rounds. It has to
    // precede the join, because the reader loops until it sees the change.
    writing = false;
    readerThread.join();
    EXPECT_FALSE(failed);
    // The last round is 149: odd, so 700 characters, and 149 % 26 is 19, the letter t. Both
    // writers end with the same value.
    std::string last(700, static_cast<char>('a' + (kRounds - 1) % 26));
    EXPECT_EQ(Read(), "[A]\r\na=" + last + "\r\n[B]\r\nb=" + last + "\r\n[C]\r\nc=constant\r\n");
}

} // namespace
