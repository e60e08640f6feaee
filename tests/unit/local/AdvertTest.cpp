/*
 * Checks what the static queries of VodedeShmReader make of the local advertisement file: its
 * stream ids, the region name of a stream, whether its pid is a live process, the plug-in version,
 * and the region size that readAdvertisement derives. Each test sets up its own TempHome and
 * writes fixture files to the path advertFile gives. It then compares every query against tables
 * of expected answers, one table each for well-formed files, hostile bytes, and values that are
 * unknown or out of range. Further tests cover a FIFO and an oversized file at that path, and
 * count parses through advertParses to show the file is parsed once per change of its size, time,
 * inode or content.
 */
#include <gtest/gtest.h>

#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>

#include "unit/local/LocalTestSupport.h"

using corvane::vodede::VodedeShmReader;

namespace
{
// Expected answers of advertisedPluginVersion. "1.2.0" in a file gives v120, and a bare number 2
// gives v200 after juce::var turns it into text.
const uint32_t v120 = corvane::vodedeVersionCode (1, 2, 0);
const uint32_t v130 = corvane::vodedeVersionCode (1, 3, 0);
const uint32_t v200 = corvane::vodedeVersionCode (2, 0, 0);

// Fixture files: "$PID" stands for this test's own (live) process id.
struct AdvertCase
{
    // Label shown by SCOPED_TRACE, so a failure names the fixture it came from.
    const char* what;
    const char* text; // nullptr: no file at all
    // Expected advertisedStreamIds, ascending, with a duplicate kept when two keys read as the
    // same id. Keys "2" then "1" give { 1, 2 }, and "0", "256" and "x" are left out.
    std::vector<uint32_t> ids;
    // The next three fields are the expected peekAdvertName for streams 1, 2 and 7, where an empty
    // string means no name.
    const char* name1;
    const char* name2;
    const char* name7;
    // Expected readAdvertisement (1).bytes, 0 when channels or ringFrames is missing or unusable.
    // For 16 frames the table expects 192 with two channels and 128 with one.
    size_t bytes1;
    bool alive;
    uint32_t version;
};

// Run in order against one file. Each case replaces or deletes what the previous one left, so no
// case depends on another. Without a "streams" object the root members describe stream 1 alone.
// Pid liveness and size are still answered when the name is empty and nothing is listed.
const AdvertCase advertCases[] = {
    { "no file", nullptr, {}, "", "", "", 0, false, 0 },
    { "empty file", "", {}, "", "", "", 0, false, 0 },
    { "invalid JSON", R"({"pid": $PID, "shmName": "/a")", {}, "", "", "", 0, false, 0 },
    { "array root", R"([{"pid": $PID, "shmName": "/a"}])", {}, "", "", "", 0, false, 0 },
    { "string root", R"("/a")", {}, "", "", "", 0, false, 0 },

    { "single-stream form",
      R"({"pid": $PID, "pluginVersion": "1.2.0", "shmName": "/a", "channels": 2, "ringFrames": 16})",
      { 1 },
      "/a",
      "",
      "",
      192,
      true,
      v120 },
    { "single form without ringFrames keeps the name, size 0",
      R"({"shmName": "/a", "channels": 2})",
      { 1 },
      "/a",
      "",
      "",
      0,
      false,
      0 },
    { "single form with an empty name lists nothing",
      R"({"pid": $PID, "shmName": "", "channels": 2, "ringFrames": 16})",
      {},
      "",
      "",
      "",
      192,
      true,
      0 },
    { "streams as an array is the single form",
      R"({"streams": [1, 2], "shmName": "/a", "channels": 2, "ringFrames": 16})",
      { 1 },
      "/a",
      "",
      "",
      192,
      false,
      0 },
    { "streams as a string is the single form",
      R"({"streams": "2", "shmName": "/s"})",
      { 1 },
      "/s",
      "",
      "",
      0,
      false,
      0 },

    { "keys 2, 1, 0, 256 and a word list 1, 2",
      R"({"pid": $PID, "streams": {"2": {"shmName": "/two"}, "1": {"shmName": "/one", "channels": 2, "ringFrames": 16},
          "0": {"shmName": "/zero"}, "256": {"shmName": "/big"}, "x": {"shmName": "/x"}}})",
      { 1, 2 },
      "/one",
      "/two",
      "",
      192,
      true,
      0 },
    { "keys 1 and 01 list 1 twice, the entry is the one keyed 1",
      R"({"streams": {"1": {"shmName": "/one"}, "01": {"shmName": "/zero-one"}}})",
      { 1, 1 },
      "/one",
      "",
      "",
      0,
      false,
      0 },
    { "key 07 is listed but never found",
      R"({"streams": {"07": {"shmName": "/seven"}}})",
      { 7 },
      "",
      "",
      "",
      0,
      false,
      0 },
    { "a member that is a number is listed but has no entry",
      R"({"streams": {"2": 5}})",
      { 2 },
      "",
      "",
      "",
      0,
      false,
      0 },
    { "empty streams next to a root name",
      R"({"pid": $PID, "streams": {}, "shmName": "/root", "channels": 2, "ringFrames": 16})",
      {},
      "",
      "",
      "",
      0,
      true,
      0 },
    { "pid and pluginVersion come from the root only",
      R"({"pid": $PID, "pluginVersion": "1.3.0", "streams": {"1": {"shmName": "/x", "channels": 2,
          "ringFrames": 16, "pid": 0, "pluginVersion": "9.9.9"}}})",
      { 1 },
      "/x",
      "",
      "",
      192,
      true,
      v130 },

    { "values converted as juce::var does",
      R"({"pid": "$PID", "pluginVersion": 2, "shmName": 12, "channels": "2", "ringFrames": 16.9})",
      { 1 },
      "12",
      "",
      "",
      192,
      true,
      v200 },
    { "channels true counts as 1",
      R"({"shmName": "/a", "channels": true, "ringFrames": 16})",
      { 1 },
      "/a",
      "",
      "",
      128,
      false,
      0 },
    { "channels as an object counts as missing",
      R"({"shmName": "/a", "channels": {}, "ringFrames": 16})",
      { 1 },
      "/a",
      "",
      "",
      0,
      false,
      0 },
    { "pid 0", R"({"pid": 0, "shmName": "/a"})", { 1 }, "/a", "", "", 0, false, 0 },
    { "negative pid", R"({"pid": -4, "shmName": "/a"})", { 1 }, "/a", "", "", 0, false, 0 },
    { "pid of no process", R"({"pid": 2147483647, "shmName": "/a"})", { 1 }, "/a", "", "", 0, false, 0 },
    { "empty pluginVersion", R"({"pluginVersion": "", "shmName": "/a"})", { 1 }, "/a", "", "", 0, false, 0 },
    { "keys differing in case are not recognised",
      R"({"PID": $PID, "PluginVersion": "1.2.0", "ShmName": "/a", "Streams": {"2": {"shmName": "/two"}}})",
      {},
      "",
      "",
      "",
      0,
      false,
      0 },
};
} // namespace

// The expected path comes from the TempHome alive in this scope, so the reader's path follows the
// home that object sets up.
TEST (LocalAdvert, FileLiesInTheApplicationDataFolderOfHome)
{
    vodedetest::TempHome home;
    EXPECT_EQ (VodedeShmReader::advertFile(), home.advertFile());
}

TEST (LocalAdvert, AnswersEachFixtureFileAsTheRigMeantIt)
{
    vodedetest::TempHome home;
    const auto file = VodedeShmReader::advertFile();
    // The folder must exist before fixture files can be written into it.
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    // Substituted for "$PID" so that the liveness check sees this test's own process, which is
    // certainly running.
    const juce::String pid (static_cast<int> (::getpid()));

    for (const auto& c : advertCases)
    {
        SCOPED_TRACE (c.what);
        // A null text deletes the file, so "no file" is tested as absence rather than as an empty
        // file.
        if (c.text == nullptr)
            file.deleteFile();
        else
            ASSERT_TRUE (file.replaceWithText (juce::String (c.text).replace ("$PID", pid)));

        // Every query is checked against the same contents, so one query cannot pass on a case
        // while another misreads it.
        EXPECT_EQ (VodedeShmReader::advertisedStreamIds(), c.ids);
        EXPECT_EQ (VodedeShmReader::peekAdvertName (1), juce::String (c.name1));
        EXPECT_EQ (VodedeShmReader::peekAdvertName (2), juce::String (c.name2));
        EXPECT_EQ (VodedeShmReader::peekAdvertName (7), juce::String (c.name7));
        EXPECT_EQ (VodedeShmReader::advertPidAlive(), c.alive);
        EXPECT_EQ (VodedeShmReader::advertisedPluginVersion(), c.version);

        // A new reader for each case. readAdvertisement only reads the file, so the reader stays
        // unconnected even when a name and size are found.
        VodedeShmReader reader;
        const auto advert = reader.readAdvertisement (1);
        EXPECT_EQ (advert.shmName, juce::String (c.name1));
        EXPECT_EQ (advert.bytes, c.bytes1);
        EXPECT_FALSE (reader.connected());
    }
}

namespace
{
// Files a broken or hostile rig could leave, written byte for byte ("$PID": this process).
struct HostileCase
{
    // Unlike AdvertCase, fixtures here are raw bytes, so invalid UTF-8 reaches the file unchanged,
    // and stream 2 and 7 go unchecked.
    const char* what;
    std::string bytes;
    std::vector<uint32_t> ids;
    juce::String name1;
    size_t bytes1;
    bool alive;
};

// What the two malformed bytes in the name are expected to read as: one replacement character
// each.
const juce::String twoReplacements = juce::String::charToString (0xfffd) + juce::String::charToString (0xfffd);

// The key list expects only { 2 }. "0002" is accepted with its leading zeros, while 4294967298,
// which is 2^32 + 2, is dropped rather than cut down to 32 bits. Negative, space-led and
// trailing-letter keys are dropped as well.
const HostileCase hostileCases[] = {
    { "stream keys that wrap around are not listed",
      R"({"streams": {"4294967298": {"shmName": "/w"}, "4294967041": {}, "-1": {}, " 3": {}, "4x": {}, "0002": {}}})",
      { 2 },
      "",
      0,
      false },
    { "malformed UTF-8 in a name stands for U+FFFD",
      "{\"shmName\": \"\xf0\xa0\", \"channels\": 2, \"ringFrames\": 16}",
      { 1 },
      twoReplacements,
      192,
      false },
    { "malformed UTF-8 at the very end of the file", "{\"shmName\": \"/a\"}\xf0\xa0", { 1 }, "/a", 0, false },
    // The JSON grammar allows both, but their values exist in no text or double: the parser
    // refuses the file, as RFC 8259 (sections 6 and 8.2) leaves it free to.
    { "an escaped lone surrogate makes the file unreadable",
      R"({"shmName": "/a", "channels": 2, "ringFrames": 16, "x": "\ud800"})",
      {},
      "",
      0,
      false },
    { "a number beyond a double's range makes the file unreadable",
      R"({"shmName": "/a", "channels": 2, "ringFrames": 16, "x": 1e400})",
      {},
      "",
      0,
      false },
    { "a UTF-8 byte-order mark is passed over", "\xef\xbb\xbf{\"shmName\": \"/bom\"}", { 1 }, "/bom", 0, false },
    { "shmName as an object counts as missing",
      R"({"shmName": {"a": 1}, "channels": 2, "ringFrames": 16})",
      {},
      "",
      192,
      false },
    { "shmName as an array counts as missing",
      R"({"shmName": ["/a"], "channels": 2, "ringFrames": 16})",
      {},
      "",
      192,
      false },
    { "ringFrames 1e30 counts as missing",
      R"({"shmName": "/a", "channels": 2, "ringFrames": 1e30})",
      { 1 },
      "/a",
      0,
      false },
    { "ringFrames beyond 32 bits counts as missing",
      R"({"shmName": "/a", "channels": 2, "ringFrames": 4294967312})",
      { 1 },
      "/a",
      0,
      false },
    { "ringFrames as a string beyond 32 bits counts as missing",
      R"({"shmName": "/a", "channels": 2, "ringFrames": "4294967312"})",
      { 1 },
      "/a",
      0,
      false },
    { "pid 1e30 counts as missing", R"({"pid": 1e30, "shmName": "/a"})", { 1 }, "/a", 0, false },
    { "pid as the text of the lowest int", R"({"pid": "-2147483648", "shmName": "/a"})", { 1 }, "/a", 0, false },
    { "pid beyond 32 bits that would wrap onto this process",
      R"({"pid": 4294967296$PID, "shmName": "/a"})",
      { 1 },
      "/a",
      0,
      false },
    { "digits inside strings are text, not numbers",
      R"({"pid": $PID, "shmName": "/123456789012345678901234567890", "x": "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})",
      { 1 },
      "/123456789012345678901234567890",
      0,
      true },
    { "18-digit numbers and 9-digit exponents still parse",
      R"({"pid": $PID, "shmName": "/a", "channels": 2, "ringFrames": 16, "x": 123456789012345678, "y": 1e-000000009})",
      { 1 },
      "/a",
      192,
      true },
};

// Works on std::string so the hostile bytes stay byte for byte. The search restarts from the front
// after each replacement, which ends because a pid's digits never contain "$PID".
std::string withPid (std::string text)
{
    const auto pid = std::to_string (::getpid());
    for (auto at = text.find ("$PID"); at != std::string::npos; at = text.find ("$PID"))
        text.replace (at, 4, pid);
    return text;
}
} // namespace

namespace
{
// A valid single-stream advertisement of stream 1, with more members after the known ones (a later
// member of the same name replaces an earlier one).
std::string singleWith (const std::string& more)
{
    // Base advertisement that, before anything is added, gives ids { 1 }, name "/a", size 192,
    // v120 and a live pid. For example, adding "ringFrames": 4294967312 keeps everything but the
    // size, which drops to 0.
    return R"({"pid": $PID, "pluginVersion": "1.2.0", "shmName": "/a", "channels": 2, "ringFrames": 16, )" + more + "}";
}

// Wraps inner in levels copies of open and close. nested (3, "[", "1", "]") gives "[[[1]]]", and
// nested (2, R"({"a": )", "1", "}") gives {"a": {"a": 1}}.
std::string nested (size_t levels, const std::string& open, const std::string& inner, const std::string& close)
{
    std::string text;
    for (size_t i = 0; i < levels; ++i)
        text += open;
    text += inner;
    for (size_t i = 0; i < levels; ++i)
        text += close;
    return text;
}

struct ReadCase
{
    const char* what;
    std::string bytes;
    // Defaults are the base advertisement's own answers, so a case overrides only what its extra
    // member takes away.
    size_t bytes1 = 192;
    bool alive = true;
};

// Each case expects ids { 1 }, name "/a" and v120 regardless. An out-of-range member loses only
// its own value, shown by size 0 or a dead pid, never the rest of the file.
const ReadCase readCases[] = {
    { "an unknown key of 19 digits", singleWith (R"("startedAtNs": 1734412345678901234)") },
    { "integers beyond 64 bits", singleWith (R"("x": 123456789012345678901234567890, "y": -92233720368547758080)") },
    { "exponents of 10 and more digits", singleWith (R"("x": 1e0000000001, "y": -2.5E-2147483649)") },
    { "arrays nested 100,000 deep", singleWith (R"("x": )" + nested (100000, "[", "1", "]")) },
    { "objects nested 20,000 deep", singleWith (R"("x": )" + nested (20000, R"({"a": )", "1", "}")) },
    { "deep nesting in a stream entry and beside the entries",
      R"({"pid": $PID, "pluginVersion": "1.2.0", "streams": {"1": {"shmName": "/a", "channels": 2, "ringFrames": 16, "x": )"
          + nested (5000, "[", "", "]") + R"(}, "meta": )" + nested (5000, R"({"s": )", "1e-99999999999", "}") + "}}" },
    { "an empty key and a NUL in a string", singleWith (R"("": 1, "x": "\u0000")") },
    { "known names under unknown keys are ignored",
      singleWith (R"("x": {"shmName": "/b", "streams": {"2": {}}, "pid": 0}, "y": [1, "a", true, null, {}])") },

    { "ringFrames beyond 32 bits is lost alone", singleWith (R"("ringFrames": 4294967312)"), 0 },
    { "ringFrames beyond 64 bits is lost alone", singleWith (R"("ringFrames": 18446744073709551616)"), 0 },
    { "channels 1e300 is lost alone", singleWith (R"("channels": 1e300)"), 0 },
    { "a pid of 20 digits is lost alone", singleWith (R"("pid": 99999999999999999999)"), 192, false },
};
} // namespace

// Whatever a valid advertisement holds under keys the reader does not know, and whatever value a
// known key has, the rest of it is read: the rig is found, its region named and sized.
TEST (LocalAdvert, UnknownKeysAndOutOfRangeValuesHideNothingElse)
{
    vodedetest::TempHome home;
    const auto file = VodedeShmReader::advertFile();
    ASSERT_TRUE (file.getParentDirectory().createDirectory());

    for (const auto& c : readCases)
    {
        SCOPED_TRACE (c.what);
        const auto bytes = withPid (c.bytes);
        // Guards the fixture itself. A file over the limit would be refused for its size, and the
        // test would no longer show that depth or digits are harmless.
        ASSERT_LE (bytes.size(), VodedeShmReader::maxAdvertBytes);
        ASSERT_TRUE (file.replaceWithData (bytes.data(), bytes.size()));

        // The version is expected even where the pid or size was lost, since each root member is
        // read on its own.
        EXPECT_EQ (VodedeShmReader::advertisedStreamIds(), (std::vector<uint32_t> { 1 }));
        EXPECT_EQ (VodedeShmReader::peekAdvertName (1), juce::String ("/a"));
        EXPECT_EQ (VodedeShmReader::advertPidAlive(), c.alive);
        EXPECT_EQ (VodedeShmReader::advertisedPluginVersion(), v120);

        VodedeShmReader reader;
        const auto advert = reader.readAdvertisement (1);
        EXPECT_EQ (advert.shmName, juce::String ("/a"));
        EXPECT_EQ (advert.bytes, c.bytes1);
    }
}

TEST (LocalAdvert, HostileFilesGiveSafeAnswers)
{
    vodedetest::TempHome home;
    const auto file = VodedeShmReader::advertFile();
    ASSERT_TRUE (file.getParentDirectory().createDirectory());

    for (const auto& c : hostileCases)
    {
        SCOPED_TRACE (c.what);
        const auto bytes = withPid (c.bytes);
        // replaceWithData writes the bytes exactly, including the malformed UTF-8 and the
        // byte-order mark.
        ASSERT_TRUE (file.replaceWithData (bytes.data(), bytes.size()));

        EXPECT_EQ (VodedeShmReader::advertisedStreamIds(), c.ids);
        EXPECT_EQ (VodedeShmReader::peekAdvertName (1), c.name1);
        EXPECT_EQ (VodedeShmReader::advertPidAlive(), c.alive);

        VodedeShmReader reader;
        const auto advert = reader.readAdvertisement (1);
        EXPECT_EQ (advert.shmName, c.name1);
        EXPECT_EQ (advert.bytes, c.bytes1);
    }
}

// Only a regular file of sane size is an advertisement: a FIFO at the path would block whoever
// opens it until a writer comes, and the message thread must never wait on it.
TEST (LocalAdvert, AnythingButARegularFileOfSaneSizeIsNoAdvertisement)
{
    vodedetest::TempHome home;
    const auto file = VodedeShmReader::advertFile();
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    const auto path = file.getFullPathName();

    // Opening a FIFO for reading blocks until some writer opens it, so a reader that opened it
    // without checking the file type would hang here.
    ASSERT_EQ (::mkfifo (path.toRawUTF8(), 0600), 0);
    std::atomic<bool> answered { false };
    // Starts at 99 so that a list left unchanged shows the query never returned.
    std::vector<uint32_t> ids { 99 };
    // The query runs on its own thread so that a blocking open stalls only that thread, and the
    // test can still report and finish.
    std::thread reader (
        [&]
        {
            ids = VodedeShmReader::advertisedStreamIds();
            answered = true;
        });
    // If the wait gives up, the thread is presumed stuck in open and has to be released before
    // join.
    const bool inTime = vodedetest::waitFor ([&] { return answered.load(); });
    if (! inTime)
    {
        // Lets a reader stuck in open() go: a writer comes and leaves at once.
        const int writer = ::open (path.toRawUTF8(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            ::close (writer);
    }
    // Joined only after any stuck reader has been released, otherwise join itself would wait for
    // ever.
    reader.join();
    EXPECT_TRUE (inTime);
    EXPECT_TRUE (ids.empty());
    ::unlink (path.toRawUTF8());

    // A valid advertisement padded beyond the size limit.
    const juce::String advert (R"({"shmName": "/big", "channels": 2, "ringFrames": 16})");
    // 300 KiB of padding crosses the size limit and 1 KiB does not. Since both carry the same
    // advertisement, only the size explains the empty answer.
    ASSERT_TRUE (file.replaceWithText (advert + juce::String::repeatedString (" ", 300 * 1024)));
    EXPECT_TRUE (VodedeShmReader::advertisedStreamIds().empty());
    ASSERT_TRUE (file.replaceWithText (advert + juce::String::repeatedString (" ", 1024)));
    EXPECT_EQ (VodedeShmReader::advertisedStreamIds(), (std::vector<uint32_t> { 1 }));
}

namespace
{
// Rewrites the file in place, keeping its inode, and dates it `modified`.
bool rewriteInPlace (const juce::File& file, const std::string& text, time_t modified)
{
    // Truncating the existing path instead of creating a new file keeps the inode, which the test
    // asserts afterwards.
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A short write counts as failure, so a half-written fixture cannot pass as the intended one.
    const bool written = fd >= 0 && ::write (fd, text.data(), text.size()) == static_cast<ssize_t> (text.size());
    if (fd >= 0)
        ::close (fd);
    // The time is set after writing, because the write itself moves the modification time.
    return written && vodedetest::setModifiedTime (file, modified);
}

// Replaces the file by another (a new inode, as a rig that writes a new file and renames it over
// the old one), dated `modified`.
bool replaceByRename (const juce::File& file, const std::string& text, time_t modified)
{
    // The new file sits in the same folder as the advertisement, so the move replaces it under its
    // name with another inode.
    const auto fresh = file.getSiblingFile ("vodede-local.json.new");
    return fresh.replaceWithData (text.data(), text.size()) && vodedetest::setModifiedTime (fresh, modified)
           && fresh.moveFileTo (file);
}

ino_t inodeOf (const juce::File& file)
{
    struct stat info
    {
    };
    // 0 when stat fails, for example after deletion.
    return ::stat (file.getFullPathName().toRawUTF8(), &info) == 0 ? info.st_ino : 0;
}
} // namespace

// An advertisement with 25,000 keys under "streams" (within the size limit) is parsed once for each
// change of the file, and every query answers from that read: a timer that asks twice a tick, and
// a window that asks for the names and the stream list, cost one parse per change and none while
// the file stays as it is. A change of the content alone (same size, new time) or of the file
// alone (same size and time, new inode) is a change.
TEST (LocalAdvert, ManyStreamKeysAreReadOncePerChange)
{
    vodedetest::TempHome home;
    const auto file = VodedeShmReader::advertFile();
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    const auto pid = static_cast<int> (::getpid());
    // The two adverts differ only in the name's last letter, so they share size, and only time,
    // inode or content tells them apart. expectNamed relies on them advertising 2 channels of 8192
    // frames.
    const auto many = vodedetest::manyStreamKeysAdvert ("/many", pid, 8192);
    const auto manx = vodedetest::manyStreamKeysAdvert ("/manx", pid, 8192);
    ASSERT_LE (many.size(), VodedeShmReader::maxAdvertBytes);
    // Keeps the fixture near the size limit, the heaviest parse a valid file can ask for.
    ASSERT_GT (many.size(), VodedeShmReader::maxAdvertBytes * 9 / 10);
    // Dated well in the past, so the reader can trust an unchanged size and time as an unchanged
    // file.
    const auto longAgo = std::time (nullptr) - 1000;

    // Difference in the process-wide parse counter across the queries, so any parse made by any of
    // them is counted.
    const auto parsesFor = [] (const std::function<void()>& queries)
    {
        const auto before = VodedeShmReader::advertParses();
        queries();
        return VodedeShmReader::advertParses() - before;
    };
    const auto expectNamed = [] (const char* name)
    {
        EXPECT_EQ (VodedeShmReader::peekAdvertName (1), juce::String (name));
        VodedeShmReader reader;
        const auto advert = reader.readAdvertisement (1);
        EXPECT_EQ (advert.shmName, juce::String (name));
        EXPECT_EQ (advert.bytes, corvane::vodedeShmBytes (8192, 2));
    };

    // New contents: all six queries together must cost exactly one parse.
    ASSERT_TRUE (rewriteInPlace (file, many, longAgo));
    EXPECT_EQ (parsesFor (
                   [&]
                   {
                       expectNamed ("/many");
                       EXPECT_EQ (VodedeShmReader::peekAdvertName (2), juce::String ("/many-2"));
                       EXPECT_EQ (VodedeShmReader::peekAdvertName (7), juce::String());
                       EXPECT_EQ (VodedeShmReader::advertisedStreamIds(), (std::vector<uint32_t> { 1, 2 }));
                       EXPECT_TRUE (VodedeShmReader::advertPidAlive());
                       EXPECT_EQ (VodedeShmReader::advertisedPluginVersion(), v120);
                   }),
               1u);

    // 50 timer ticks with the file as it was.
    EXPECT_EQ (parsesFor (
                   []
                   {
                       for (int i = 0; i < 50; ++i)
                           if (VodedeShmReader::peekAdvertName (1).isNotEmpty())
                               VodedeShmReader::advertPidAlive();
                   }),
               0u);

    const auto inode = inodeOf (file);
    // Same inode, same size, one second later: the time alone marks the change.
    ASSERT_TRUE (rewriteInPlace (file, manx, longAgo + 1));
    ASSERT_EQ (inodeOf (file), inode);
    EXPECT_EQ (parsesFor ([&] { expectNamed ("/manx"); }), 1u);

    // Same size and the same time as before, only a new inode: that alone must still cause a new
    // parse.
    ASSERT_TRUE (replaceByRename (file, many, longAgo + 1));
    ASSERT_NE (inodeOf (file), inode);
    EXPECT_EQ (parsesFor ([&] { expectNamed ("/many"); }), 1u);

    // A file dated now (here: later) may be written again within the granularity of its time,
    // keeping size and time: until it has stood for a while, every query reads it again and parses
    // it when what it holds has changed.
    const auto recently = std::time (nullptr) + 60;
    ASSERT_TRUE (rewriteInPlace (file, manx, recently));
    EXPECT_EQ (parsesFor ([&] { expectNamed ("/manx"); }), 1u);
    ASSERT_TRUE (rewriteInPlace (file, many, recently));
    EXPECT_EQ (parsesFor ([&] { expectNamed ("/many"); }), 1u);

    // Deletion is a change too. The first query after it costs one parse, and the next query
    // answers from that result with none.
    ASSERT_TRUE (file.deleteFile());
    EXPECT_EQ (parsesFor ([] { EXPECT_EQ (VodedeShmReader::peekAdvertName (1), juce::String()); }), 1u);
    EXPECT_EQ (parsesFor ([] { EXPECT_TRUE (VodedeShmReader::advertisedStreamIds().empty()); }), 0u);
}
