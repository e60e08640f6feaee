#include <gtest/gtest.h>

#include "unit/local/LocalTestSupport.h"

using corvane::vodede::VodedeShmReader;

namespace
{
const uint32_t v120 = corvane::vodedeVersionCode (1, 2, 0);
const uint32_t v130 = corvane::vodedeVersionCode (1, 3, 0);
const uint32_t v200 = corvane::vodedeVersionCode (2, 0, 0);

// Fixture files: "$PID" stands for this test's own (live) process id.
struct AdvertCase
{
    const char* what;
    const char* text; // nullptr: no file at all
    std::vector<uint32_t> ids;
    const char* name1;
    const char* name2;
    const char* name7;
    size_t bytes1;
    bool alive;
    uint32_t version;
};

const AdvertCase advertCases[] = {
    { "no file", nullptr, {}, "", "", "", 0, false, 0 },
    { "empty file", "", {}, "", "", "", 0, false, 0 },
    { "invalid JSON", R"({"pid": $PID, "shmName": "/a")", {}, "", "", "", 0, false, 0 },
    { "array root", R"([{"pid": $PID, "shmName": "/a"}])", {}, "", "", "", 0, false, 0 },
    { "string root", R"("/a")", {}, "", "", "", 0, false, 0 },

    { "single-stream form",
      R"({"pid": $PID, "pluginVersion": "1.2.0", "shmName": "/a", "channels": 2, "ringFrames": 16})",
      { 1 }, "/a", "", "", 192, true, v120 },
    { "single form without ringFrames keeps the name, size 0",
      R"({"shmName": "/a", "channels": 2})", { 1 }, "/a", "", "", 0, false, 0 },
    { "single form with an empty name lists nothing",
      R"({"pid": $PID, "shmName": "", "channels": 2, "ringFrames": 16})", {}, "", "", "", 192, true, 0 },
    { "streams as an array is the single form",
      R"({"streams": [1, 2], "shmName": "/a", "channels": 2, "ringFrames": 16})", { 1 }, "/a", "", "", 192, false, 0 },
    { "streams as a string is the single form",
      R"({"streams": "2", "shmName": "/s"})", { 1 }, "/s", "", "", 0, false, 0 },

    { "keys 2, 1, 0, 256 and a word list 1, 2",
      R"({"pid": $PID, "streams": {"2": {"shmName": "/two"}, "1": {"shmName": "/one", "channels": 2, "ringFrames": 16},
          "0": {"shmName": "/zero"}, "256": {"shmName": "/big"}, "x": {"shmName": "/x"}}})",
      { 1, 2 }, "/one", "/two", "", 192, true, 0 },
    { "keys 1 and 01 list 1 twice, the entry is the one keyed 1",
      R"({"streams": {"1": {"shmName": "/one"}, "01": {"shmName": "/zero-one"}}})", { 1, 1 }, "/one", "", "", 0, false, 0 },
    { "key 07 is listed but never found",
      R"({"streams": {"07": {"shmName": "/seven"}}})", { 7 }, "", "", "", 0, false, 0 },
    { "a member that is a number is listed but has no entry",
      R"({"streams": {"2": 5}})", { 2 }, "", "", "", 0, false, 0 },
    { "empty streams next to a root name",
      R"({"pid": $PID, "streams": {}, "shmName": "/root", "channels": 2, "ringFrames": 16})", {}, "", "", "", 0, true, 0 },
    { "pid and pluginVersion come from the root only",
      R"({"pid": $PID, "pluginVersion": "1.3.0", "streams": {"1": {"shmName": "/x", "channels": 2,
          "ringFrames": 16, "pid": 0, "pluginVersion": "9.9.9"}}})", { 1 }, "/x", "", "", 192, true, v130 },

    { "values converted as juce::var does",
      R"({"pid": "$PID", "pluginVersion": 2, "shmName": 12, "channels": "2", "ringFrames": 16.9})",
      { 1 }, "12", "", "", 192, true, v200 },
    { "channels true counts as 1", R"({"shmName": "/a", "channels": true, "ringFrames": 16})", { 1 }, "/a", "", "", 128, false, 0 },
    { "channels as an object counts as missing",
      R"({"shmName": "/a", "channels": {}, "ringFrames": 16})", { 1 }, "/a", "", "", 0, false, 0 },
    { "pid 0", R"({"pid": 0, "shmName": "/a"})", { 1 }, "/a", "", "", 0, false, 0 },
    { "negative pid", R"({"pid": -4, "shmName": "/a"})", { 1 }, "/a", "", "", 0, false, 0 },
    { "pid of no process", R"({"pid": 2147483647, "shmName": "/a"})", { 1 }, "/a", "", "", 0, false, 0 },
    { "empty pluginVersion", R"({"pluginVersion": "", "shmName": "/a"})", { 1 }, "/a", "", "", 0, false, 0 },
    { "keys differing in case are not recognised",
      R"({"PID": $PID, "PluginVersion": "1.2.0", "ShmName": "/a", "Streams": {"2": {"shmName": "/two"}}})",
      {}, "", "", "", 0, false, 0 },
};
} // namespace

TEST (LocalAdvert, FileLiesInTheApplicationDataFolderOfHome)
{
    vodedetest::TempHome home;
    EXPECT_EQ (VodedeShmReader::advertFile(),
               home.folder().getChildFile (".config/Corvane/vodede-local.json"));
}

TEST (LocalAdvert, AnswersEachFixtureFileAsTheRigMeantIt)
{
    vodedetest::TempHome home;
    const auto file = VodedeShmReader::advertFile();
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    const juce::String pid (static_cast<int> (::getpid()));

    for (const auto& c : advertCases)
    {
        SCOPED_TRACE (c.what);
        if (c.text == nullptr)
            file.deleteFile();
        else
            ASSERT_TRUE (file.replaceWithText (juce::String (c.text).replace ("$PID", pid)));

        EXPECT_EQ (VodedeShmReader::advertisedStreamIds(), c.ids);
        EXPECT_EQ (VodedeShmReader::peekAdvertName (1), juce::String (c.name1));
        EXPECT_EQ (VodedeShmReader::peekAdvertName (2), juce::String (c.name2));
        EXPECT_EQ (VodedeShmReader::peekAdvertName (7), juce::String (c.name7));
        EXPECT_EQ (VodedeShmReader::advertPidAlive(), c.alive);
        EXPECT_EQ (VodedeShmReader::advertisedPluginVersion(), c.version);

        VodedeShmReader reader;
        const auto advert = reader.readAdvertisement (1);
        EXPECT_EQ (advert.shmName, juce::String (c.name1));
        EXPECT_EQ (advert.bytes, c.bytes1);
        EXPECT_FALSE (reader.connected());
    }
}
