/*
 * Tests the mDNS TXT record writer and its two readers by turning item lists into bytes and back.
 * makeTxt and itemsOf convert between item lists and length-prefixed bytes. valuesOf picks items
 * by exact key prefix, and describe flattens a stream list into "id:name " text so whole lists
 * compare as strings. Writer tests build a record and parse it again, so each round trip checks
 * both sides. Reader tests feed hand-made and malformed bytes, many through GuardedRecord, whose
 * mapping puts an inaccessible page right after the record so that any overread stops the test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "net/VodedeMdnsTxt.h"

using corvane::VodedeMdnsStream;

namespace
{
using Bytes = std::vector<uint8_t>;

// A record of the given items, each written as its length byte and its bytes.
Bytes makeTxt (const std::vector<std::string>& items)
{
    Bytes out;
    for (const auto& item : items)
    {
        // Items must be at most 255 bytes, because the cast keeps only the low byte of a longer
        // size.
        out.push_back (static_cast<uint8_t> (item.size()));
        out.insert (out.end(), item.begin(), item.end());
    }
    return out;
}

// The items of a well-formed record, in order.
std::vector<std::string> itemsOf (const Bytes& txt)
{
    std::vector<std::string> items;
    for (size_t pos = 0; pos < txt.size(); pos += 1 + txt[pos])
    {
        // Reports a length byte that claims more bytes than remain, which makes a malformed record
        // visible in the test output.
        EXPECT_LE (pos + 1 + txt[pos], txt.size()) << "item runs past the end";
        items.emplace_back (reinterpret_cast<const char*> (txt.data()) + pos + 1, txt[pos]);
    }
    return items;
}

// Values of every item whose key is exactly `key`.
std::vector<std::string> valuesOf (const Bytes& txt, const std::string& key)
{
    std::vector<std::string> values;
    for (const auto& item : itemsOf (txt))
        if (item.rfind (key + "=", 0) == 0)
            values.push_back (item.substr (key.size() + 1));
    return values;
}

std::vector<VodedeMdnsStream> readStreams (const Bytes& txt)
{
    // The size is narrowed to unsigned short, so the records used here stay within 65535 bytes.
    return corvane::parseVodedeMdnsStreams (txt.data(), static_cast<unsigned short> (txt.size()));
}

uint32_t readVersion (const Bytes& txt)
{
    return corvane::parseVodedeMdnsPluginVersion (txt.data(), static_cast<unsigned short> (txt.size()));
}

std::string describe (const std::vector<VodedeMdnsStream>& streams)
{
    std::string out;
    for (const auto& s : streams)
        out += std::to_string (s.id) + ":" + s.name.toStdString() + " ";
    return out;
}

juce::String repeated (const char* utf8, int times)
{
    // The text is built from UTF-8 so that repetition counts characters, not bytes, which the
    // truncation cases depend on.
    return juce::String::repeatedString (juce::String (juce::CharPointer_UTF8 (utf8)), times);
}

juce::String fromUtf8 (const std::string& s) { return juce::String (juce::CharPointer_UTF8 (s.c_str())); }

// What both readers give when no usable stream list is found: a single stream 1 with an empty
// name.
const std::vector<VodedeMdnsStream> fallback { { 1, {} } };

// Holds a record so that its last byte sits right before an inaccessible page: any read past the
// end faults at once, with or without a sanitizer.
class GuardedRecord
{
public:
    explicit GuardedRecord (const Bytes& bytes)
    {
        const size_t page = static_cast<size_t> (sysconf (_SC_PAGESIZE));
        // The added page means a size that is an exact multiple of the page size still gets its
        // own data page, and an empty record still maps one page.
        const size_t dataPages = bytes.size() / page + 1;
        mapped = dataPages * page + page;
        base = static_cast<unsigned char*> (
            mmap (nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect (base + dataPages * page, page, PROT_NONE);
        // The record is placed at the end of the data pages, so its last byte is the last
        // accessible one. For example, 65535 bytes on 4096-byte pages give 16 data pages, and the
        // record starts one byte into the first of them.
        start = base + dataPages * page - bytes.size();
        std::memcpy (start, bytes.data(), bytes.size());
        // Records up to 65535 bytes fit, which is the largest length the parsers accept.
        length = static_cast<unsigned short> (bytes.size());
    }
    ~GuardedRecord() { munmap (base, mapped); }

    unsigned char* start = nullptr;
    unsigned short length = 0;

private:
    unsigned char* base = nullptr;
    // The whole mapping, guard page included, which the destructor releases in one call.
    size_t mapped = 0;
};
} // namespace

TEST (TxtWriter, RigWithoutStreamsWritesTheFourFixedKeysInOrder)
{
    const auto txt = corvane::buildVodedeMdnsTxt (2, 48000, false, {});
    EXPECT_EQ (itemsOf (txt), (std::vector<std::string> { "ch=2", "rate=48000", "auth=0", "pv=1.1.0" }));
    // Without streams, the reader falls back to stream 1, just as for a record that has no stream
    // list.
    EXPECT_EQ (describe (readStreams (txt)), describe (fallback));
    // The version is packed as major << 16 | minor << 8 | patch: 1.1.0 gives 65536 + 256 = 65792.
    EXPECT_EQ (readVersion (txt), 65792u);

    EXPECT_EQ (valuesOf (corvane::buildVodedeMdnsTxt (8, 96000, true, {}), "auth"), std::vector<std::string> { "1" });
}

TEST (TxtWriter, NamesAreCutToTheirKeysBudgetOnWholeCharacters)
{
    struct Case
    {
        uint32_t id;
        juce::String name;
        size_t bytes; // kept, in UTF-8
        int characters;
    };
    // Each item has at most 254 bytes, so the value's budget is 254 minus the key and "=". For s12
    // that leaves 250 bytes, which hold 125 two-byte characters. For s7 it leaves 251, but 63
    // four-byte characters would need 252, so 62 are kept (248 bytes).
    const Case cases[] = {
        { 3, repeated ("a", 300), 251, 251 },
        { 12, repeated ("\xc3\xa9", 200), 250, 125 },                 // two-byte characters
        { 100, repeated ("\xe6\x9d\xb1", 100), 249, 83 },             // three-byte characters
        { 7, repeated ("\xf0\x9f\x8e\xb5", 70), 248, 62 },            // four-byte characters
        { 1, repeated ("a", 250) + fromUtf8 ("\xc3\xa9"), 250, 250 }, // the last one would need 252
        { 9, "short", 5, 5 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ("stream " + std::to_string (c.id));
        const auto txt = corvane::buildVodedeMdnsTxt (2, 48000, false, { { c.id, c.name } });
        const auto key = "s" + std::to_string (c.id);
        const auto values = valuesOf (txt, key);
        ASSERT_EQ (values.size(), 1u);
        EXPECT_EQ (values[0].size(), c.bytes);
        EXPECT_LE (key.size() + 1 + values[0].size(), 254u);
        // The kept value must be a whole-character prefix of the name, never a split sequence.
        EXPECT_EQ (fromUtf8 (values[0]), c.name.substring (0, c.characters));

        const auto streams = readStreams (txt);
        ASSERT_EQ (streams.size(), 1u);
        EXPECT_EQ (streams[0].name, c.name.substring (0, c.characters));
    }
}

TEST (TxtWriter, StreamsListIsWrittenUpTo85StreamsAndLeftOutFrom86)
{
    // Listing ids 1..85 takes 9 + 76 * 2 = 161 digits and 84 commas, or 245 bytes, so "streams="
    // plus the list is 253 bytes. For 86 ids the list is 248 bytes, which no longer fits in one
    // item.
    for (const uint32_t count : { 85u, 86u })
    {
        SCOPED_TRACE (std::to_string (count) + " streams");
        std::vector<VodedeMdnsStream> streams;
        for (uint32_t id = 1; id <= count; ++id)
            streams.push_back ({ id, "n" + juce::String (id) });

        const auto txt = corvane::buildVodedeMdnsTxt (2, 48000, false, streams);
        const auto list = valuesOf (txt, "streams");
        const auto read = readStreams (txt);

        // The per-stream name keys are written in both cases; only the list is dropped.
        for (uint32_t id = 1; id <= count; ++id)
            EXPECT_EQ (valuesOf (txt, "s" + std::to_string (id)).size(), 1u) << "key s" << id;

        if (count == 85)
        {
            ASSERT_EQ (list.size(), 1u);
            EXPECT_EQ (list[0].size(), 245u);
            ASSERT_EQ (read.size(), 85u);
            EXPECT_EQ (read.back().id, 85u);
            EXPECT_EQ (read.back().name, "n85");
        }
        else
        {
            EXPECT_TRUE (list.empty());                       // 248 bytes would not fit
            EXPECT_EQ (describe (read), describe (fallback)); // even though s1 is present
        }
    }
}

TEST (TxtWriter, RepeatedIdKeepsTheLaterNameAndEmptyNamesGetNoKey)
{
    const auto txt = corvane::buildVodedeMdnsTxt (2, 48000, false, { { 2, "A" }, { 4, "" }, { 2, "B" } });
    // The writer keeps the list as given, duplicates included, while the name key for a repeated
    // id ends up holding the later name.
    EXPECT_EQ (valuesOf (txt, "streams"), std::vector<std::string> { "2,4,2" });
    EXPECT_EQ (valuesOf (txt, "s2"), std::vector<std::string> { "B" });
    EXPECT_TRUE (valuesOf (txt, "s4").empty());
    // The reader drops the repeated id, and an id without a name key reads with an empty name.
    EXPECT_EQ (describe (readStreams (txt)), "2:B 4: ");
}

TEST (TxtReader, StreamListFollowsTheTokenAndLookupRules)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> items;
        std::string expected;
    };
    // Accepted tokens are decimal ids from 1 to 255 with spaces around them allowed. The result
    // comes back sorted with duplicates removed, and a list with no valid token gives the
    // fallback. 4294967298 is 2^32 + 2, so a reader that wrapped 32-bit values would wrongly yield
    // stream 2.
    const Case cases[] = {
        { "mixed tokens",
          { "streams= 3, 1,x,0,256,1,,007", "s1=One", "s3=Three", "s7=Seven" },
          "1:One 3:Three 7:Seven " },
        { "signs, points, inner blanks", { "streams=-2,+2,2.0,1 2" }, "1: " },
        { "leading zeros", { "streams=0255,00000000000000000009" }, "9: 255: " },
        { "long tokens do not wrap into range", { "streams=4294967298,4294967552" }, "1: " },
        { "empty value", { "streams=", "s1=One" }, "1: " },
        { "key without value", { "streams", "s1=One" }, "1: " },
        { "absent", { "ch=2", "s1=One" }, "1: " },
        { "name key without value or empty", { "streams=1,2", "s1", "s2=" }, "1: 2: " },
        { "keys in any case", { "STREAMS=7,2", "S7=Seven", "s2=two" }, "2:two 7:Seven " },
        { "first occurrence counts", { "Streams=5", "streams=6", "s5=Five", "S5=Later" }, "5:Five " },
        { "first occurrence without value", { "streams", "streams=3" }, "1: " },
        { "similar keys do not match", { "streamsx=4", "stream=4", "streams =4" }, "1: " },
        { "UTF-8 name", { "streams=2", "s2=S\xc3\xa4nger" }, "2:S\xc3\xa4nger " },
    };

    for (const auto& c : cases)
        EXPECT_EQ (describe (readStreams (makeTxt (c.items))), c.expected) << c.what;
}

TEST (TxtReader, PluginVersionComesFromTheFirstPvKey)
{
    struct Case
    {
        std::vector<std::string> items;
        uint32_t expected;
    };
    // 1.2.3 packs to 65536 + 512 + 3 = 66051. A suffix after the three numbers is ignored, but
    // text before the first number gives 0.
    const Case cases[] = {
        { { "ch=2" }, 0 },
        { { "pv" }, 0 },
        { { "pv=" }, 0 },
        { { "pv=1.2.3" }, 66051 },
        { { "PV=1.2.3" }, 66051 },
        { { "pv=1.2.3", "pv=2.0.0" }, 66051 },
        { { "pv=1.2.3-beta" }, 66051 },
        { { "pv=x1.2" }, 0 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (readVersion (makeTxt (c.items)), c.expected) << c.items[0];
}

TEST (TxtReader, NoRecordGivesTheFallback)
{
    const auto txt = makeTxt ({ "streams=4", "pv=1.2.3" });
    // A null pointer gives the fallback even with a nonzero length, and so does an empty length
    // with real bytes.
    EXPECT_EQ (describe (corvane::parseVodedeMdnsStreams (nullptr, 12)), describe (fallback));
    EXPECT_EQ (describe (corvane::parseVodedeMdnsStreams (txt.data(), 0)), describe (fallback));
    EXPECT_EQ (corvane::parseVodedeMdnsPluginVersion (nullptr, 12), 0u);
    EXPECT_EQ (corvane::parseVodedeMdnsPluginVersion (txt.data(), 0), 0u);
}

TEST (TxtReader, AnyBytesGiveTheFallbackWithoutReadingPastTheRecord)
{
    const auto withLength = [] (uint8_t length, const std::string& rest)
    {
        const auto bytes = std::string (1, static_cast<char> (length)) + rest;
        return Bytes (bytes.begin(), bytes.end());
    };
    // The key, "=" and the filler always add up to 255 bytes, the largest item a length byte can
    // describe.
    const auto item255 = [] (const std::string& key) { return key + "=" + std::string (254 - key.size(), 'x'); };

    Bytes wide; // 64 KiB of 255-byte items that are not ours, the last one cut short
    while (wide.size() + 256 <= 65535)
    {
        const auto more = makeTxt ({ item255 ("zz") });
        wide.insert (wide.end(), more.begin(), more.end());
    }
    const auto tail = withLength (255, "streams=1");
    wide.insert (wide.end(), tail.begin(), tail.end());
    // 255 items of 256 bytes fill 65280 bytes. The final item's length byte claims 255 bytes, but
    // after resizing only 254 remain, so its "streams=1" must not be used.
    wide.resize (65535, '1');

    struct Case
    {
        const char* what;
        Bytes txt;
    };
    const Case cases[] = {
        { "length past the end", withLength (0x20, "streams=1,2") },
        { "length 255 past the end", withLength (0xff, "pv=1.2.3") },
        { "last item one byte short", withLength (12, "streams=1,2") },
        { "good item, then a short one",
          [&]
          {
              auto b = makeTxt ({ "ch=2" });
              auto t = withLength (9, "pv=1.2");
              b.insert (b.end(), t.begin(), t.end());
              return b;
          }() },
        { "lone length byte", Bytes { 5 } },
        { "keys without =", makeTxt ({ "streams", "pv", "s1" }) },
        { "255-byte items", makeTxt ({ item255 ("streams"), item255 ("pv") }) },
        { "64 KiB of empty items", Bytes (65535, 0) },
        { "64 KiB of 0xff", Bytes (65535, 0xff) },
        { "64 KiB of long items", wide },
    };

    for (const auto& c : cases)
    {
        // A fresh guarded mapping per case means any read beyond the record's length stops the
        // test at that case.
        GuardedRecord record (c.txt);
        EXPECT_EQ (describe (corvane::parseVodedeMdnsStreams (record.start, record.length)), describe (fallback))
            << c.what;
        EXPECT_EQ (corvane::parseVodedeMdnsPluginVersion (record.start, record.length), 0u) << c.what;
    }
}

TEST (TxtReader, MalformedUtf8BecomesReplacementCharacters)
{
    const std::string bad = "\xef\xbf\xbd"; // U+FFFD
    struct Case
    {
        const char* what;
        std::string value;
        std::string expected;
    };
    // Each byte that cannot start or continue a valid sequence becomes one replacement character.
    // Overlong forms, surrogates and values above the Unicode range are rejected byte by byte, so
    // their replacement counts equal their byte lengths.
    const Case cases[] = {
        { "well formed", "S\xc3\xa4nger \xf0\x9f\x8e\xb5", "S\xc3\xa4nger \xf0\x9f\x8e\xb5" },
        { "overlong", "\xc0\xaf|\xe0\x80\xaf", bad + bad + "|" + bad + bad + bad },
        { "cut short", "ab\xe6\x9d", "ab" + bad + bad },
        { "lone continuation", "\x80x", bad + "x" },
        { "surrogate", "\xed\xa0\x80", bad + bad + bad },
        { "beyond U+10FFFF", "\xf4\x90\x80\x80", bad + bad + bad + bad },
        { "invalid lead bytes", "\xfe\xff\xf8", bad + bad + bad },
        { "NUL ends the text", std::string ("a\0b", 3), "a" },
    };

    for (const auto& c : cases)
    {
        const auto streams = readStreams (makeTxt ({ "streams=1", "s1=" + c.value }));
        ASSERT_EQ (streams.size(), 1u);
        EXPECT_EQ (streams[0].name, fromUtf8 (c.expected)) << c.what;
        // The decoded name must itself be valid UTF-8, so the replacement leaves no partial
        // sequence behind.
        EXPECT_TRUE (juce::CharPointer_UTF8::isValidString (streams[0].name.toRawUTF8(), 1 << 20)) << c.what;
    }

    // Found by fuzzing: malformed UTF-8 in the list itself once overran a string buffer.
    const auto list = makeTxt ({ "streams=\xe0\xcc\xd3\xdf"
                                 "3,x,2",
                                 "s2=\xe0\xcc" });
    // Only the token 2 survives: the token with the malformed bytes and "x" are both rejected, and
    // the two-byte name decodes to two replacement characters.
    EXPECT_EQ (describe (readStreams (list)), "2:" + bad + bad + " ");
}

TEST (TxtReader, NameCutInsideACharacterAtTheRecordsEndStaysInside)
{
    // The name ends partway through a three-byte sequence at the record's last byte, right before
    // the guard page. Only the "ab" prefix is checked, so the decoder may handle the cut sequence
    // either way as long as it reads nothing beyond the record.
    GuardedRecord record (makeTxt ({ "streams=1", "s1=ab\xe6\x9d" }));
    const auto streams = corvane::parseVodedeMdnsStreams (record.start, record.length);
    ASSERT_EQ (streams.size(), 1u);
    EXPECT_TRUE (streams[0].name.startsWith ("ab"));
}
