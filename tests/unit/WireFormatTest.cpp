// Binary forms of rows and messages: round trips, the exact layout, and refusal
// of every kind of malformed input.
#include "support/Exception.h"
#include "support/Message.h"
#include "support/MessageUtil.h"
#include "support/RawData.h"
#include "support/VariantField.h"
#include "support/VariantRow.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using Nobrel::Data::Message;
using Nobrel::Data::RawData;
using Nobrel::Data::VariantField;
using Nobrel::Data::VariantRow;

namespace {

using Bytes = std::vector<std::uint8_t>;

/// Little-endian byte builder for hand-made inputs.
struct Builder
{
    // The chained calls return a reference to the builder, so reading this member at the end of a
    // chain copies it before the temporary builder is destroyed.
    Bytes bytes;

    // Adds the characters with no length in front, for magics and for content whose length a test
    // states wrongly on purpose.
    Builder& text(const std::string& s)
    {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    Builder& u8(std::uint8_t v)
    {
        bytes.push_back(v);
        return *this;
    }
    // Low byte first: version 1 becomes 01 00. The cast to eight bits drops the high half, which
    // the second call then adds.
    Builder& u16(std::uint16_t v)
    {
        return u8(static_cast<std::uint8_t>(v)).u8(static_cast<std::uint8_t>(v >> 8));
    }
    Builder& u32(std::uint32_t v)
    {
        // Shifts by 0, 8, 16 and 24, so 0x01020304 goes out as 04 03 02 01 whatever the byte order
        // of the machine running the test.
        for (int i = 0; i < 4; ++i)
            u8(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    // A string is its length in bytes as a u32, then the bytes without a terminator: "xy" takes
    // six bytes, 02 00 00 00 and the two letters.
    Builder& str(const std::string& s) { return u32(static_cast<std::uint32_t>(s.size())).text(s); }
    // Adds finished bytes as they are, with no length, so parts built separately can be joined.
    Builder& append(const Bytes& more)
    {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }
    // Ten bytes: magic 4, version 2, field count 4. The count is free to disagree with the fields
    // that follow, which several malformed cases rely on.
    Builder& rowHeader(std::uint32_t count) { return text("NVRW").u16(1).u32(count); }
    // Stops after the row count. The caller must add the rows and then the payload length, which
    // is part of the layout even when there is no payload.
    Builder& msgHeader(const std::string& name, const std::string& messageName, std::uint32_t rows)
    {
        return text("NMSG").u16(1).str(name).str(messageName).u32(rows);
    }
};

// Takes the length from the string, so records with NUL bytes keep their full size.
RawData rawOf(const std::string& s)
{
    return RawData(s.data(), s.size());
}

/// One field of every type, with the values most likely to be mangled.
VariantRow sampleRow()
{
    VariantRow row;
    row["int"] = VariantField(std::int32_t{-42});
    row["intMin"] = VariantField(std::numeric_limits<std::int32_t>::min());
    row["intMax"] = VariantField(std::numeric_limits<std::int32_t>::max());
    row["int64Min"] = VariantField(std::numeric_limits<std::int64_t>::min());
    row["int64Max"] = VariantField(std::numeric_limits<std::int64_t>::max());
    row["text"] = VariantField("syncfolderlocation");
    row["emptyText"] = VariantField(std::string());
    // The literal is split before "e" because that letter is a hex digit and would be read as part
    // of the \x9F escape.
    row["utf8"] = VariantField("Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80");
    // The length 3 keeps the part after the NUL; from the literal alone the string would end at
    // "a".
    row["nulText"] = VariantField(std::string("a\0b", 3));
    row["raw"] = VariantField(rawOf(std::string("\0a\0\xff", 4)));
    row["emptyRaw"] = VariantField(RawData());
    row["yes"] = VariantField(true);
    row["no"] = VariantField(false);
    row["empty"] = VariantField();
    // The empty name gives a length of 0 on the wire, which read must accept as an ordinary name.
    row[""] = VariantField("a field with an empty name");
    return row;
}

Bytes rowBytes(const VariantRow& row)
{
    // getSize decides the buffer, so the result has exactly the length the row claims to need. A
    // claim that is too large would leave unused bytes at the end, which read refuses as trailing
    // input.
    RawData buffer(row.getSize());
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(row.write(buffer));
    return Bytes(buffer.getRawData(), buffer.getRawData() + buffer.getTotalBytes());
}

Bytes messageBytes(const Message& message)
{
    Nobrel::Data::RawDataPtr flat = message.flatten();
    EXPECT_TRUE(flat);
    // A failed flatten gives empty bytes, so the test reports the failure instead of dereferencing
    // null.
    return flat ? Bytes(flat->getRawData(), flat->getRawData() + flat->getTotalBytes()) : Bytes();
}

Message sampleMessage()
{
    Message message("sync", "GETSYNCDELTA");
    message["DataSync"]["RemoteStatus"] = VariantField("peer1:12;peer2:7");
    // Looking up a row by name creates it. This one stays without fields, so the round trip also
    // covers a row that has only its header.
    message["Empty"];
    message["Other"] = sampleRow();
    message.setRawData(std::make_shared<RawData>(rawOf(std::string("pay\0load", 8))));
    return message;
}

} // namespace

TEST(RawDataTest, SizesAndCopies)
{
    RawData zeros(3);
    // Shows that the size constructor fills with zeros. The payload layout test depends on this
    // when it expects zero bytes.
    EXPECT_EQ(zeros, rawOf(std::string(3, '\0')));

    std::string source("a\0b", 3);
    RawData copy(source.data(), source.size());
    // Changing the source afterwards shows that the data holds its own copy and does not point
    // into the string.
    source[0] = 'x';
    ASSERT_EQ(copy.getTotalBytes(), 3u);
    EXPECT_EQ(copy.getRawData()[0], 'a');

    // A null pointer wins over the stated length: the result is empty and the ten bytes are not
    // read.
    EXPECT_EQ(RawData(nullptr, 10).getTotalBytes(), 0u);
}

TEST(VariantFieldTest, Conversions)
{
    constexpr std::int32_t i32max = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t i32min = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t i64max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t i64min = std::numeric_limits<std::int64_t>::min();
    struct Case
    {
        const char* label;
        VariantField field;
        std::int32_t asInt;
        std::int64_t asInt64;
        std::string asString;
        bool asBool;
    };
    // Numbers out of range stop at the nearest limit: 2 to the power 40 as an int gives
    // 2147483647. Text is parsed as a number from the front, past blanks and a sign, up to the
    // first other character, so "42abc" is 42. The bool of a text looks at the whole text instead,
    // accepting true, yes and 1 here, so "42abc" and "true " are false. Raw data gives its bytes
    // as text but no number, so raw "12" is 0.
    const Case cases[] = {
        {"int", VariantField(std::int32_t{-5}), -5, -5, "-5", true},
        {"int zero", VariantField(std::int32_t{0}), 0, 0, "0", false},
        {"int64 beyond int", VariantField(std::int64_t{1} << 40), i32max, std::int64_t{1} << 40, "1099511627776", true},
        {"int64 min", VariantField(i64min), i32min, i64min, "-9223372036854775808", true},
        {"bool true", VariantField(true), 1, 1, "true", true},
        {"bool false", VariantField(false), 0, 0, "false", false},
        {"leading number", VariantField("42abc"), 42, 42, "42abc", false},
        {"blank and sign", VariantField(" -17"), -17, -17, " -17", false},
        {"plus sign", VariantField("+8"), 8, 8, "+8", false},
        {"no number", VariantField("abc"), 0, 0, "abc", false},
        {"overflow", VariantField("99999999999999999999"), i32max, i64max, "99999999999999999999", false},
        {"underflow", VariantField("-99999999999999999999"), i32min, i64min, "-99999999999999999999", false},
        {"TRUE", VariantField("TRUE"), 0, 0, "TRUE", true},
        {"Yes", VariantField("Yes"), 0, 0, "Yes", true},
        {"one", VariantField("1"), 1, 1, "1", true},
        {"zero text", VariantField("0"), 0, 0, "0", false},
        {"true with blank", VariantField("true "), 0, 0, "true ", false},
        {"y", VariantField("y"), 0, 0, "y", false},
        {"empty text", VariantField(""), 0, 0, "", false},
        {"raw", VariantField(rawOf("12")), 0, 0, "12", false},
        {"empty", VariantField(), 0, 0, "", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.field.getInt(), c.asInt);
        EXPECT_EQ(c.field.getInt64(), c.asInt64);
        EXPECT_EQ(c.field.getString(), c.asString);
        EXPECT_EQ(c.field.getBool(), c.asBool);
        // Raw fields are left out because their own bytes come back. Every other type must answer
        // with empty data rather than its value as bytes.
        if (c.field.getType() != VariantField::Type::Raw)
        {
            EXPECT_EQ(c.field.getRawData().getTotalBytes(), 0u);
        }
    }
}

TEST(VariantFieldTest, RawDataOfOtherTypesOutlivesTheField)
{
    // The field is a temporary that is gone at the end of this statement. The reference stays
    // usable only because the empty data does not live inside the field.
    const RawData& bytes = VariantField("text").getRawData();
    EXPECT_EQ(bytes.getTotalBytes(), 0u);
}

TEST(VariantFieldTest, EqualityNeedsTypeAndValue)
{
    EXPECT_EQ(VariantField(std::int32_t{1}), VariantField(std::int32_t{1}));
    // The same number in two widths counts as different. The round trips rely on this: one
    // comparison of rows then also checks that each type tag came back.
    EXPECT_NE(VariantField(std::int32_t{1}), VariantField(std::int64_t{1}));
    EXPECT_NE(VariantField(std::int32_t{1}), VariantField(true));
    EXPECT_NE(VariantField("1"), VariantField(rawOf("1")));
    // Empty text is a value, while a default field has none, so a reader may not turn one into the
    // other.
    EXPECT_NE(VariantField(""), VariantField());
    EXPECT_EQ(VariantField(), VariantField());
}

TEST(VariantRowTest, KeepsInsertionOrder)
{
    VariantRow row;
    row["b"] = VariantField(1);
    row["a"] = VariantField(2);
    // Merely looking up a name on a row that is not const adds an empty field, here in third
    // place.
    row["c"];
    // Assigning to an existing name changes the value but not the position, so "b" remains first.
    row["b"] = VariantField("replaced");
    EXPECT_EQ(row.getNumFields(), 3u);
    EXPECT_EQ(row.getFieldNames(), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(row["b"].getString(), "replaced");
    EXPECT_EQ(row["c"].getType(), VariantField::Type::Empty);

    // The const form of the lookup cannot add a field, so a missing name throws. The hasField
    // check after it confirms that nothing was added.
    const VariantRow& constRow = row;
    EXPECT_THROW(constRow["missing"], Nobrel::Exception);
    EXPECT_FALSE(row.hasField("missing"));

    row.clear();
    EXPECT_EQ(row.getNumFields(), 0u);
    // Asked in addition to the count, so that clear has to forget the names as well as the fields.
    EXPECT_FALSE(row.hasField("a"));
}

TEST(VariantRowTest, RoundTripsEveryType)
{
    VariantRow original = sampleRow();
    Bytes bytes = rowBytes(original);
    ASSERT_EQ(bytes.size(), original.getSize());

    VariantRow copy;
    // The whole input must be used up for this to succeed, so it also confirms that getSize and
    // write agree on the length.
    ASSERT_TRUE(copy.read(bytes.data(), bytes.size()));
    EXPECT_EQ(copy, original);
    EXPECT_EQ(copy.getFieldNames(), original.getFieldNames());
    EXPECT_EQ(copy["int64Min"].getInt64(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(copy["nulText"].getString(), std::string("a\0b", 3));
    EXPECT_EQ(copy["raw"].getRawData(), rawOf(std::string("\0a\0\xff", 4)));
    EXPECT_EQ(copy["emptyRaw"].getType(), VariantField::Type::Raw);
    EXPECT_EQ(copy["empty"].getType(), VariantField::Type::Empty);

    VariantRow empty;
    Bytes emptyBytes = rowBytes(empty);
    // Reads into the row that still holds all the sample fields: a successful read replaces the
    // content and does not merge with it.
    ASSERT_TRUE(copy.read(emptyBytes.data(), emptyBytes.size()));
    EXPECT_EQ(copy.getNumFields(), 0u);
}

TEST(VariantRowTest, ExactLayout)
{
    // Other peers parse these bytes: the layout must not drift.
    VariantRow row;
    // Four different bytes, so any mistake in the byte order shows up in the comparison.
    row["a"] = VariantField(std::int32_t{0x01020304});
    row["b"] = VariantField(true);
    row["c"] = VariantField("xy");
    row["d"] = VariantField(std::int64_t{-2});
    // Each field is name, one byte of type tag, value. The int64 -2 is all ones except the lowest
    // bit, so its low word 0xfffffffe comes before 0xffffffff. In total the row takes 53 bytes:
    // header 10, then 10, 7, 12 and 14 for the four fields.
    Bytes expected = Builder()
                         .rowHeader(4)
                         .str("a").u8(1).u32(0x01020304)
                         .str("b").u8(5).u8(1)
                         .str("c").u8(3).str("xy")
                         .str("d").u8(2).u32(0xfffffffe).u32(0xffffffff)
                         .bytes;
    EXPECT_EQ(rowBytes(row), expected);
}

TEST(VariantRowTest, WriteNeedsRoomForGetSize)
{
    VariantRow row = sampleRow();
    // One byte short is the tightest failing size. A check that is off by one would pass with a
    // much smaller buffer and fail here.
    RawData tooSmall(row.getSize() - 1);
    EXPECT_FALSE(row.write(tooSmall));
    RawData none;
    EXPECT_FALSE(row.write(none));

    // A larger buffer is accepted and filled from the front, so the caller must remember getSize:
    // handing the whole buffer to read would fail on the extra bytes.
    RawData larger(row.getSize() + 8);
    ASSERT_TRUE(row.write(larger));
    Bytes exact = rowBytes(row);
    // Compares only the length of the exact form; the eight bytes behind it are not looked at.
    EXPECT_TRUE(std::equal(exact.begin(), exact.end(), larger.getRawData()));
}

TEST(VariantRowTest, RefusesEveryTruncation)
{
    Bytes bytes = rowBytes(sampleRow());
    // Tries every proper prefix, from no bytes to one byte short, so a cut falls inside each
    // length, tag and value in turn. The full length is left out because it is valid.
    for (std::size_t size = 0; size < bytes.size(); ++size)
    {
        VariantRow row;
        row["left over"] = VariantField(1);
        EXPECT_FALSE(row.read(bytes.data(), size)) << "size " << size;
        EXPECT_EQ(row.getNumFields(), 0u) << "size " << size;
    }
}

TEST(VariantRowTest, RefusesMalformedInput)
{
    // A complete field of ten bytes: name length 4, name 1, tag 1, value 4. Several cases reuse it
    // so that only the part around it is wrong.
    Bytes oneField = Builder().str("a").u8(1).u32(7).bytes;
    struct Case
    {
        const char* label;
        Bytes bytes;
        bool valid;
    };
    // The control shows that the builder's layout is accepted, so the refusals come from the
    // altered detail. Huge lengths must be compared with the bytes left, not added to the
    // position: the raw content starts at offset 20, and 20 + 0xffffffff wraps in 32 bits to 19,
    // which would seem to lie inside the 23 bytes given.
    const Case cases[] = {
        {"valid control", Builder().rowHeader(1).append(oneField).bytes, true},
        {"empty input", Bytes(), false},
        {"bad magic", Builder().text("NVRX").u16(1).u32(0).bytes, false},
        {"other version", Builder().text("NVRW").u16(2).u32(0).bytes, false},
        {"count beyond input", Builder().rowHeader(2).append(oneField).bytes, false},
        {"huge count", Builder().rowHeader(0xffffffffu).append(oneField).bytes, false},
        {"huge name length", Builder().rowHeader(1).u32(0xfffffff0u).text("a").u8(0).bytes, false},
        {"huge string length", Builder().rowHeader(1).str("s").u8(3).u32(0x7fffffffu).text("abc").bytes, false},
        {"huge raw length", Builder().rowHeader(1).str("r").u8(4).u32(0xffffffffu).text("abc").bytes, false},
        {"unknown type tag", Builder().rowHeader(1).str("x").u8(6).bytes, false},
        {"type tag 0xff", Builder().rowHeader(1).str("x").u8(0xff).u32(0).bytes, false},
        {"bool other than 0 or 1", Builder().rowHeader(1).str("b").u8(5).u8(2).bytes, false},
        {"int cut short", Builder().rowHeader(1).str("i").u8(1).u16(7).u8(0).bytes, false},
        {"duplicate names", Builder().rowHeader(2).append(oneField).append(oneField).bytes, false},
        {"trailing byte", Builder().rowHeader(1).append(oneField).u8(0).bytes, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        VariantRow row;
        row["left over"] = VariantField(1);
        EXPECT_EQ(row.read(c.bytes.data(), c.bytes.size()), c.valid);
        EXPECT_EQ(row.getNumFields(), c.valid ? 1u : 0u);
        // The overload for RawData must judge alike. For the valid case the row already holds "a"
        // from the first read, so success also shows that old fields do not count as duplicates.
        EXPECT_EQ(row.read(rawOf(std::string(c.bytes.begin(), c.bytes.end()))), c.valid);
    }
    VariantRow row;
    // A null pointer with a length is refused rather than read.
    EXPECT_FALSE(row.read(nullptr, 10));
}

TEST(MessageTest, RoundTrip)
{
    Message original = sampleMessage();
    Bytes bytes = messageBytes(original);

    Message copy;
    ASSERT_TRUE(copy.read(bytes.data(), bytes.size()));
    EXPECT_EQ(copy.getName(), "sync");
    EXPECT_EQ(copy.getMessageName(), "GETSYNCDELTA");
    EXPECT_EQ(copy.getRowNames(), (std::vector<std::string>{"DataSync", "Empty", "Other"}));
    EXPECT_EQ(copy["DataSync"]["RemoteStatus"].getString(), "peer1:12;peer2:7");
    EXPECT_EQ(copy["Empty"].getNumFields(), 0u);
    EXPECT_EQ(copy["Other"], sampleRow());
    // Fatal on mismatch, because the next check builds a string from eight bytes at this pointer.
    ASSERT_EQ(copy.getRawDataLen(), 8u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy.getRawData()), 8), std::string("pay\0load", 8));
    EXPECT_EQ(*copy.getPayload(), rawOf(std::string("pay\0load", 8)));
    // Flattening the copy must give the same bytes, which also covers the order of rows and fields
    // and anything the single checks above leave out.
    EXPECT_EQ(messageBytes(copy), bytes);
}

TEST(MessageTest, RecordListPayload)
{
    // A payload that carries records: a row of RawData fields "0", "1", ...
    VariantRow list;
    // A record with a NUL and an empty one would both be lost if records were split by a
    // separator; as raw fields each carries its own length.
    const std::vector<std::string> records = {std::string("rec\0one", 7), "", "three"};
    for (std::size_t i = 0; i < records.size(); ++i)
        list[std::to_string(i)] = VariantField(rawOf(records[i]));
    // Sized exactly, because the receiver hands the entire payload to read and spare bytes would
    // make it fail.
    auto payload = std::make_shared<RawData>(list.getSize());
    ASSERT_TRUE(list.write(*payload));

    auto message = Nobrel::Util::MessageUtil::createNewMessage("sync", "ENDTRANSACTION");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->getName(), "sync");
    EXPECT_EQ(message->getMessageName(), "ENDTRANSACTION");
    EXPECT_TRUE(message->getRowNames().empty());
    message->setRawData(payload);

    Bytes bytes = messageBytes(*message);
    // fromBytes returns an empty pointer when the input is refused, hence the fatal check before
    // it is used.
    auto received = Message::fromBytes(bytes.data(), bytes.size());
    ASSERT_TRUE(received);
    VariantRow readList;
    ASSERT_TRUE(readList.read(received->getRawData(), received->getRawDataLen()));
    // The count comes first, since a lookup of a missing index would add an empty field, and its
    // empty raw data would pass for the empty record.
    ASSERT_EQ(readList.getNumFields(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(readList[std::to_string(i)].getRawData(), rawOf(records[i]));
}

TEST(MessageTest, PayloadAbsentOrEmpty)
{
    struct Case
    {
        const char* label;
        Nobrel::Data::RawDataPtr payload;
        std::size_t length;
    };
    // No payload and an empty payload look the same to the length and pointer accessors, and both
    // are sent as a length of 0, so the receiver cannot tell which one the sender had.
    const Case cases[] = {
        {"no payload", nullptr, 0},
        {"empty payload", std::make_shared<RawData>(), 0},
        {"three bytes", std::make_shared<RawData>(3), 3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        Message message("sync", "op");
        message.setRawData(c.payload);
        EXPECT_EQ(message.getRawDataLen(), c.length);
        EXPECT_EQ(message.getRawData() == nullptr, c.length == 0);

        // Exact layout, payload length last.
        Bytes expected = Builder().msgHeader("sync", "op", 0).u32(static_cast<std::uint32_t>(c.length)).bytes;
        // Adds the zero bytes the payload consists of. For three bytes the message has 24 bytes of
        // header, 4 of length and 3 of payload, 31 in all.
        expected.resize(expected.size() + c.length, 0);
        Bytes bytes = messageBytes(message);
        EXPECT_EQ(bytes, expected);

        auto copy = Message::fromBytes(bytes.data(), bytes.size());
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->getRawDataLen(), c.length);
        EXPECT_EQ(copy->getRawData() == nullptr, c.length == 0);
    }
}

TEST(MessageTest, RefusesEveryTruncation)
{
    Bytes bytes = messageBytes(sampleMessage());
    for (std::size_t size = 0; size < bytes.size(); ++size)
    {
        // Name and row are filled beforehand so that the checks below can tell a cleared message
        // from an untouched one.
        Message message("left", "over");
        message["row"];
        EXPECT_FALSE(message.read(bytes.data(), size)) << "size " << size;
        EXPECT_TRUE(message.getName().empty() && message.getRowNames().empty() && !message.getPayload())
            << "size " << size;
        // The static form reads the same prefix and must give no message at all, not an empty one.
        EXPECT_FALSE(Message::fromBytes(bytes.data(), size)) << "size " << size;
    }
}

TEST(MessageTest, RefusesMalformedInput)
{
    VariantRow one;
    one["f"] = VariantField(1);
    Bytes row = rowBytes(one);
    // The extra byte is counted in the row length that withRow writes, so the message around it is
    // consistent and only the row itself can notice the surplus.
    Bytes rowPlusByte = row;
    rowPlusByte.push_back(0);
    // One row entry in a message: name, byte length, then the row's full binary form with its own
    // magic and version.
    auto withRow = [&](const std::string& name, const Bytes& bytes) {
        return Builder().str(name).u32(static_cast<std::uint32_t>(bytes.size())).append(bytes).bytes;
    };
    struct Case
    {
        const char* label;
        Bytes bytes;
        bool valid;
    };
    // The control carries one row and a one-byte payload, so every part of the layout occurs once
    // in accepted form. A row that is broken inside makes the whole message fail; it is not
    // skipped. The payload length must be there even for no payload, and nothing may follow the
    // payload.
    const Case cases[] = {
        {"valid control", Builder().msgHeader("s", "m", 1).append(withRow("r", row)).u32(1).u8(9).bytes, true},
        {"bad magic", Builder().text("NMSX").u16(1).str("s").str("m").u32(0).u32(0).bytes, false},
        {"other version", Builder().text("NMSG").u16(0).str("s").str("m").u32(0).u32(0).bytes, false},
        {"huge name length", Builder().text("NMSG").u16(1).u32(0xffffffffu).text("s").bytes, false},
        {"huge row count", Builder().msgHeader("s", "m", 0xffffffffu).append(withRow("r", row)).u32(0).bytes,
         false},
        {"count beyond input", Builder().msgHeader("s", "m", 2).append(withRow("r", row)).u32(0).bytes, false},
        {"huge row length", Builder().msgHeader("s", "m", 1).str("r").u32(0xfffffff0u).append(row).u32(0).bytes,
         false},
        {"row bytes that are no row", Builder().msgHeader("s", "m", 1).append(withRow("r", Bytes{'a', 'b', 'c'})).u32(0).bytes,
         false},
        {"row with trailing byte", Builder().msgHeader("s", "m", 1).append(withRow("r", rowPlusByte)).u32(0).bytes,
         false},
        {"duplicate row names",
         Builder().msgHeader("s", "m", 2).append(withRow("r", row)).append(withRow("r", row)).u32(0).bytes, false},
        {"huge payload length", Builder().msgHeader("s", "m", 0).u32(0xffffffffu).text("abc").bytes, false},
        {"missing payload length", Builder().msgHeader("s", "m", 0).bytes, false},
        {"trailing byte", Builder().msgHeader("s", "m", 0).u32(0).u8(0).bytes, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        Message message("left", "over");
        EXPECT_EQ(message.read(c.bytes.data(), c.bytes.size()), c.valid);
        // A refused message ends up with an empty name, neither the old "left" nor an "s" already
        // taken from the input.
        EXPECT_EQ(message.getName(), c.valid ? "s" : "");
        // The cast is needed because a smart pointer converts to bool only explicitly, and the
        // comparison here is with a bool.
        EXPECT_EQ(static_cast<bool>(Message::fromBytes(c.bytes.data(), c.bytes.size())), c.valid);
    }
    EXPECT_FALSE(Message::fromBytes(nullptr, 4));
}
