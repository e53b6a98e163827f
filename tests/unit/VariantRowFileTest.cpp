// The file form of a row (the settings file): round trips through real files,
// atomic replacement, and refusal of malformed or hostile documents.
#include "support/RawData.h"
#include "support/VariantField.h"
#include "support/VariantRow.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

using Nobrel::Data::RawData;
using Nobrel::Data::VariantField;
using Nobrel::Data::VariantRow;
using Nobrel::Test::TempDir;
using Nobrel::Test::readFile;
using Nobrel::Test::writeFile;

namespace {

// Passing the size along with the pointer keeps NUL bytes inside the text. A constructor that
// looked for a terminator would cut the four raw bytes used in the round trip down to nothing,
// since the first of them is NUL.
RawData rawOf(const std::string& s)
{
    return RawData(s.data(), s.size());
}

// Lists the names directly inside the folder, files and folders alike, without descending. The
// iterator gives them in no particular order, so a caller that expects more than one name has to
// sort before comparing. It leaves out "." and "..", so an empty folder yields an empty list.
std::vector<std::string> folderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

// "<!DOCTYPE row><row version="1"/>" in UTF-16LE with a byte order mark.
const char UTF16_DOCTYPE[] = "\xff\xfe<\0!\0D\0O\0C\0T\0Y\0P\0E\0 \0r\0o\0w\0>\0"
                             "<\0r\0o\0w\0 \0v\0e\0r\0s\0i\0o\0n\0=\0\"\0" "1\0\"\0/\0>\0";

// Ends with a newline but holds no root element, so on its own it doubles as the "no row" case
// below.
const std::string HEAD = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

/// A row document around the given field elements.
std::string document(const std::string& fields)
{
    // The fields go in exactly as given, with no escaping, which lets a test place broken markup
    // inside a root element that is otherwise accepted.
    return HEAD + "<row version=\"1\">" + fields + "</row>\n";
}

} // namespace

// Writes one row, reads it into a fresh one and compares the two. Equality of fields covers type
// as well as value, so a bool that came back as an int would fail here even if the number matched.
TEST(VariantRowFileTest, RoundTripsEveryType)
{
    TempDir dir;
    VariantRow row;
    row["syncfolderlocation"] = VariantField("DEFAULT");
    row["lockmutex"] = VariantField(false);
    row["on"] = VariantField(true);
    row["int"] = VariantField(std::numeric_limits<std::int32_t>::min());
    row["int64Max"] = VariantField(std::numeric_limits<std::int64_t>::max());
    row["int64Min"] = VariantField(std::numeric_limits<std::int64_t>::min());
    row["emptyText"] = VariantField("");
    // The explicit length 4 is needed because the literal starts with NUL. Without it the string
    // would be empty and this field would only repeat the emptyRaw case.
    row["raw"] = VariantField(rawOf(std::string("\0\x01\xff\0", 4)));
    row["emptyRaw"] = VariantField(RawData());
    row["empty"] = VariantField();
    // An empty name is a legal key and must not be confused with a field whose name is missing,
    // which read refuses.
    row[""] = VariantField("empty name");

    const std::string path = dir.file("syncclientconfig.xml");
    ASSERT_TRUE(row.write(path));
    VariantRow copy;
    ASSERT_TRUE(copy.read(path));
    EXPECT_EQ(copy, row);
    // Comparing the names as a list pins their order in the file, whatever equality of rows takes
    // into account.
    EXPECT_EQ(copy.getFieldNames(), row.getFieldNames());
    EXPECT_EQ(copy["raw"].getType(), VariantField::Type::Raw);
    // Empty text and a field without a value both have nothing between their tags, so the type has
    // to be what keeps them apart.
    EXPECT_EQ(copy["emptyText"].getType(), VariantField::Type::String);

    // Plain settings stay readable in the file.
    EXPECT_NE(readFile(path).find("<field name=\"syncfolderlocation\" type=\"string\">DEFAULT</field>"),
              std::string::npos);
}

TEST(VariantRowFileTest, TextSurvivesByteForByte)
{
    // Each text goes through the file once as a value and once as a field name.
    const std::vector<std::string> texts = {
        "<&\"'>",
        "]]>",
        "&amp; &#65; &lt;",
        " ",
        "  leading and trailing  ",
        "tab\there",
        "line\nfeed",
        "windows\r\nline",
        "lone\rreturn",
        "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
        "C:\\Users\\me\\NobrelSync\\",
        std::string("nul\0inside", 10),
        "bell\x07 escape\x1b",
        "delete\x7f and next-line \xC2\x85",
        "not utf-8 \xff\xfe",
        "overlong \xC0\xAF",
        "surrogate \xED\xA0\x80",
        "noncharacter \xEF\xBF\xBE",
        "cut short \xE6\x97",
    };
    // One folder and one path serve all texts; each write replaces the file left by the text
    // before it.
    TempDir dir;
    const std::string path = dir.file("row.xml");
    // The texts cover what an XML parser would change or reject if they were written plainly:
    // markup characters, line ends that parsers turn into a single newline, control characters
    // that XML 1.0 does not allow, and byte sequences that are not valid UTF-8.
    for (const std::string& text : texts)
    {
        SCOPED_TRACE(::testing::PrintToString(text));
        VariantRow row;
        row["value"] = VariantField(text);
        // The name needs its own check because an attribute follows other rules than element text.
        // A parser turns a literal tab or newline in an attribute into a blank, so "tab\there"
        // could survive as a value and still be damaged as a name.
        row[text] = VariantField(std::int32_t{7});
        ASSERT_TRUE(row.write(path));
        VariantRow copy;
        ASSERT_TRUE(copy.read(path));
        EXPECT_EQ(copy["value"].getString(), text);
        // hasField is asked before anything looks the name up with [], because that operator adds
        // a missing field to a row that is not const and would hide the loss.
        EXPECT_TRUE(copy.hasField(text));
        EXPECT_EQ(copy, row);
    }
}

TEST(VariantRowFileTest, AcceptsOrdinaryXmlVariations)
{
    // Comments, CDATA, single quotes, references and attribute order are all
    // plain XML; none of them changes the values.
    TempDir dir;
    const std::string path = dir.file("row.xml");
    // There is no XML declaration here, and blanks and a comment stand between the row tag and the
    // first field. Only stray text that is not blank is refused there, as the malformed cases
    // show.
    writeFile(path, "<row version='1'>\n<!-- settings -->\n"
                    "<field type=\"int\" name=\"n\">5</field>"
                    "<field name=\"s\" type=\"string\"><![CDATA[a<b]]>&amp;&#x41;</field>"
                    "<field name=\"e\" type=\"empty\"/>"
                    "</row>");
    VariantRow row;
    ASSERT_TRUE(row.read(path));
    EXPECT_EQ(row["n"].getInt(), 5);
    // The value is joined from three pieces: the CDATA section gives "a<b" untouched, &amp; gives
    // "&", and &#x41; gives the character 0x41, which is "A".
    EXPECT_EQ(row["s"].getString(), "a<b&A");
    EXPECT_EQ(row["e"].getType(), VariantField::Type::Empty);
}

TEST(VariantRowFileTest, RefusesMalformedDocuments)
{
    // The comment is well formed, so size is the only ground for refusal. Its body alone has
    // MAX_FILE_BYTES characters, and the delimiters and the surrounding row push the document over
    // the limit.
    const std::string bigComment = "<!--" + std::string(VariantRow::MAX_FILE_BYTES, 'x') + "-->";
    struct Case
    {
        // The label goes into the trace, so a failing case can be told from its neighbours in the
        // loop.
        const char* label;
        // A std::string rather than a char pointer, because the binary and UTF-16 cases contain
        // NUL bytes.
        std::string content;
    };
    // Most cases differ from an accepted document in one detail. The numbers sit one past the
    // limit: 2147483648 follows the largest int, 2147483647. The entity case would grow to 10 x 10
    // x 10 = 1000 characters if it were expanded. A name and its name64 spelling count as the same
    // name, so the pair is a duplicate. The UTF-16 case takes sizeof minus 1 to drop the
    // terminator but keep the NUL that belongs to the last ">".
    const Case cases[] = {
        {"empty file", ""},
        {"garbage", "\x01\x02 not xml at all"},
        {"binary row form", std::string("NVRW\x01\x00\x00\x00\x00\x00", 10)},
        {"no row", HEAD},
        {"unclosed row", HEAD + "<row version=\"1\"><field name=\"a\" type=\"int\">1</field>"},
        {"wrong root", HEAD + "<rows version=\"1\"></rows>"},
        {"missing version", HEAD + "<row></row>"},
        {"other version", HEAD + "<row version=\"2\"></row>"},
        {"extra row attribute", HEAD + "<row version=\"1\" x=\"y\"></row>"},
        {"unknown element", document("<value name=\"a\" type=\"int\">1</value>")},
        {"nested element", document("<field name=\"a\" type=\"string\"><b>x</b></field>")},
        {"text between fields", document("stray<field name=\"a\" type=\"int\">1</field>")},
        {"unknown type", document("<field name=\"a\" type=\"float\">1.5</field>")},
        {"missing type", document("<field name=\"a\">1</field>")},
        {"missing name", document("<field type=\"int\">1</field>")},
        {"name and name64", document("<field name=\"a\" name64=\"YQ==\" type=\"int\">1</field>")},
        {"unknown attribute", document("<field name=\"a\" type=\"int\" unit=\"s\">1</field>")},
        {"duplicate names", document("<field name=\"a\" type=\"int\">1</field><field name=\"a\" type=\"int\">2</field>")},
        {"duplicate via name64", document("<field name=\"a\" type=\"int\">1</field>"
                                          "<field name64=\"YQ==\" type=\"int\">2</field>")},
        {"int with letters", document("<field name=\"a\" type=\"int\">12x</field>")},
        {"int with blank", document("<field name=\"a\" type=\"int\"> 12</field>")},
        {"int overflow", document("<field name=\"a\" type=\"int\">2147483648</field>")},
        {"int64 overflow", document("<field name=\"a\" type=\"int64\">9223372036854775808</field>")},
        {"empty int", document("<field name=\"a\" type=\"int\"></field>")},
        {"bool word", document("<field name=\"a\" type=\"bool\">maybe</field>")},
        {"bad base64", document("<field name=\"a\" type=\"raw\">AB*=</field>")},
        {"unpadded base64", document("<field name=\"a\" type=\"string64\">YQ</field>")},
        {"bad name64", document("<field name64=\"Y\" type=\"int\">1</field>")},
        {"empty with content", document("<field name=\"a\" type=\"empty\">x</field>")},
        {"undefined entity", document("<field name=\"a\" type=\"string\">&nbsp;</field>")},
        {"processing instruction", document("<?x y?>")},
        {"doctype", HEAD + "<!DOCTYPE row>" + document("")},
        {"entity expansion",
         HEAD + "<!DOCTYPE row [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
                "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
                "<row version=\"1\"><field name=\"a\" type=\"string\">&c;</field></row>"},
        {"external entity",
         HEAD + "<!DOCTYPE row [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>"
                "<row version=\"1\"><field name=\"a\" type=\"string\">&x;</field></row>"},
        {"doctype in UTF-16", std::string(UTF16_DOCTYPE, sizeof UTF16_DOCTYPE - 1)},
        {"over the size limit", document(bigComment)},
    };
    TempDir dir;
    const std::string path = dir.file("row.xml");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        writeFile(path, c.content);
        VariantRow row;
        // The row starts with a field so that the count of 0 below proves a failed read empties
        // it. Neither the old content nor the fields parsed before the error may remain.
        row["left over"] = VariantField(1);
        EXPECT_FALSE(row.read(path));
        EXPECT_EQ(row.getNumFields(), 0u);
    }
}

TEST(VariantRowFileTest, RefusesEveryTruncation)
{
    TempDir dir;
    VariantRow row;
    // The angle brackets force the writer to use some protected form for this value, so some of
    // the cuts fall inside that form as well.
    row["syncclientlocation"] = VariantField("/data/<client>");
    row["n"] = VariantField(std::int64_t{-12});
    row["raw"] = VariantField(rawOf("\x01\x02\x03"));
    const std::string path = dir.file("row.xml");
    ASSERT_TRUE(row.write(path));
    const std::string full = readFile(path);
    // Everything up to the end of the root element matters; what follows is blank.
    const std::size_t end = full.rfind("</row>") + std::string("</row>").size();
    // The bound is exclusive: the longest prefix tried lacks only the final ">", while a prefix of
    // length end would be a complete document and rightly accepted. Size 0 gives an empty file.
    for (std::size_t size = 0; size < end; ++size)
    {
        writeFile(path, full.substr(0, size));
        VariantRow copy;
        EXPECT_FALSE(copy.read(path)) << "size " << size;
    }
}

TEST(VariantRowFileTest, ReadFailsWithoutAFile)
{
    TempDir dir;
    VariantRow row;
    row["left over"] = VariantField(1);
    EXPECT_FALSE(row.read(dir.file("missing.xml")));
    EXPECT_EQ(row.getNumFields(), 0u);
    // A folder exists and may even open on some systems, so this failure can come at a later step
    // than that of the missing file.
    EXPECT_FALSE(row.read(dir.path()));
}

TEST(VariantRowFileTest, ReplacesAndLeavesNoTemporaryFile)
{
    TempDir dir;
    const std::string path = dir.file("syncclientconfig.xml");
    VariantRow first;
    first["syncfolderlocation"] = VariantField("DEFAULT");
    ASSERT_TRUE(first.write(path));

    // The replacement keeps the mode the user gave the file.
    const auto mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write
                      | std::filesystem::perms::group_read | std::filesystem::perms::others_read;
    // Replaces all the permission bits, giving the owner read and write and everyone else read. A
    // new file put in the old one's place would otherwise carry the mode it was created with.
    std::filesystem::permissions(path, mode);
    // As the system shows it (Windows keeps only "read-only" of these bits).
    const auto shown = std::filesystem::status(path).permissions();

    VariantRow second;
    second["syncfolderlocation"] = VariantField("/home/me/Sync");
    second["lockmutex"] = VariantField(false);
    ASSERT_TRUE(second.write(path));
    // Compares with what the system reported after the change, not with the requested mode, since
    // the two can differ.
    EXPECT_EQ(std::filesystem::status(path).permissions(), shown);

    VariantRow copy;
    ASSERT_TRUE(copy.read(path));
    EXPECT_EQ(copy, second);
    // Exactly one entry may remain, so a temporary file under any name in this folder fails the
    // test. With a single name no sorting is needed.
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"syncclientconfig.xml"});
}

TEST(VariantRowFileTest, FailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile)
{
    TempDir dir;
    const std::string path = dir.file("syncclientconfig.xml");
    VariantRow old;
    old["syncfolderlocation"] = VariantField("DEFAULT");
    ASSERT_TRUE(old.write(path));
    const std::string oldContent = readFile(path);

    // A row whose file form would exceed what read accepts is not written.
    VariantRow huge;
    // The size constructor fills the data with zeros. Base64 turns each 3 bytes into 4 characters,
    // so the file form is about a third larger than the limit even before the markup is counted.
    huge["blob"] = VariantField(RawData(VariantRow::MAX_FILE_BYTES));
    EXPECT_FALSE(huge.write(path));
    EXPECT_EQ(readFile(path), oldContent);

    // The rename fails when the target is a folder that holds something; the
    // temporary file written before it must go.
    std::filesystem::create_directory(dir.file("taken"));
    writeFile(dir.file("taken/inside"), "x");
    EXPECT_FALSE(old.write(dir.file("taken")));

    // write does not create missing parent folders. The list of entries below confirms that none
    // appeared.
    EXPECT_FALSE(old.write(dir.file("no such folder/row.xml")));

    std::vector<std::string> entries = folderEntries(dir.path());
    // Sorted because the iterator's order is unspecified, while the expected list is alphabetical.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"syncclientconfig.xml", "taken"}));
    // The target folder is checked too, so that a temporary file placed inside it rather than
    // beside it would also be noticed.
    EXPECT_EQ(folderEntries(dir.file("taken")), std::vector<std::string>{"inside"});
}

TEST(VariantRowFileTest, WriteFailsInAnUnwritableFolder)
{
    TempDir dir;
    const std::string folder = dir.file("locked");
    std::filesystem::create_directory(folder);
    // Without the write bit no file can be created in the folder. Read and execute stay so that
    // the last check can still list it.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // Asks the system rather than the mode bits, because root may write regardless of them and the
    // refusal expected below would then not happen. The skip also returns from the test.
    if (::access(folder.c_str(), W_OK) == 0)
        GTEST_SKIP() << "permissions do not bind this user (root)";
    VariantRow row;
    row["a"] = VariantField(1);
    EXPECT_FALSE(row.write(folder + "/row.xml"));
    EXPECT_TRUE(folderEntries(folder).empty());
}

TEST(VariantRowFileTest, ReadsAndWritesAStoredDocumentByteForByte)
{
    // A settings file as earlier versions wrote it: its base64 fields (a name
    // that is no XML text, a string with a NUL, raw bytes) must keep reading,
    // and the same row must keep writing exactly these bytes.
    const std::string stored = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<row version=\"1\">\n"
                               "  <field name64=\"AWJpbg==\" type=\"int\">7</field>\n"
                               "  <field name=\"s\" type=\"string64\">YQBi</field>\n"
                               "  <field name=\"r\" type=\"raw\">AAH/AA==</field>\n"
                               "</row>\n";
    TempDir dir;
    const std::string path = dir.file("row.xml");
    writeFile(path, stored);
    VariantRow row;
    ASSERT_TRUE(row.read(path));
    // Checked first and fatally, because the lookups below would add any field that is missing and
    // change both the count and the copy written later.
    ASSERT_EQ(row.getNumFields(), 3u);
    // The literal is split after \x01 because "b" is a hex digit and would otherwise be taken into
    // the escape. The field is an int, and getString gives its decimal text.
    EXPECT_EQ(row[std::string("\x01" "bin")].getString(), "7");
    EXPECT_EQ(row["s"].getString(), std::string("a\0b", 3));
    const RawData& raw = row["r"].getRawData();
    // Built from pointer and length, since the first byte is NUL and would end a plain C string at
    // once.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw.getRawData()), raw.getTotalBytes()),
              std::string("\0\x01\xff\0", 4));

    const std::string copy = dir.file("copy.xml");
    ASSERT_TRUE(row.write(copy));
    // Matching bytes mean the writer picks the same encodings again, name64 for the control
    // character and string64 for the NUL, and keeps the indentation, field order and final
    // newline.
    EXPECT_EQ(readFile(copy), stored);
}
