#include <gtest/gtest.h>

#include <sys/mman.h>

#include "RigLocalWriter.h"
#include "unit/local/LocalTestSupport.h"

using corvane::vodede::VodedeShmReader;
using vodederig::LocalRegionWriter;
using vodederig::LocalStreamConfig;

namespace
{
LocalStreamConfig streamNamed (const std::string& tag)
{
    LocalStreamConfig config;
    config.shmName = vodedetest::uniqueShmName (tag);
    config.ringFrames = 1024;
    config.pattern = vodederig::LocalPattern::Count;
    return config;
}
} // namespace

TEST (LocalRegion, OpensAValidRegionReadOnly)
{
    LocalRegionWriter writer (streamNamed ("valid"));
    ASSERT_TRUE (writer.isValid()) << writer.error();

    VodedeShmReader reader;
    reader.openRegion (writer.name(), writer.advertisedBytes());
    ASSERT_TRUE (reader.connected());
    EXPECT_EQ (reader.name(), juce::String (writer.name()));
    EXPECT_EQ (reinterpret_cast<const char*> (reader.getRing()),
               reinterpret_cast<const char*> (reader.getHeader()) + 64);
    EXPECT_EQ (reader.getHeader()->sampleRate, 48000u);

    // What the rig writes is what the mapping shows.
    writer.write (3);
    EXPECT_EQ (reader.getHeader()->writePos.load(), 3u);
    EXPECT_EQ (reader.getRing()[2 * 2 + 1], vodederig::countSample (2, 1));

    reader.close();
    EXPECT_FALSE (reader.connected());
    EXPECT_EQ (reader.name(), juce::String());
    EXPECT_EQ (reader.getHeader(), nullptr);
    EXPECT_EQ (reader.getRing(), nullptr);
    reader.close();
    EXPECT_FALSE (reader.connected());
}

// Every region here would make the reader read outside its mapping, or is not a ring the audio
// path can play: each is refused and leaves no descriptor or mapping behind.
TEST (LocalRegion, RefusesRegionsItCannotReadSafely)
{
    struct Case
    {
        const char* what;
        std::function<void (LocalStreamConfig&)> change;
        std::optional<size_t> openedBytes {}; // default: what the writer advertises
    };
    const Case cases[] = {
        { "wrong magic", [] (auto& c) { c.magic = 0x52425643; } },
        { "layout version 2", [] (auto& c) { c.layoutVersion = 2; } },
        { "object shorter than advertised", [] (auto& c) { c.objectShortBy = 4096; } },
        { "object one byte short", [] (auto& c) { c.objectShortBy = 1; } },
        { "mono ring", [] (auto& c) { c.channels = 1; } },
        { "four-channel ring", [] (auto& c) { c.channels = 4; } },
        { "capacity not a power of two", [] (auto& c) { c.ringFrames = 1000; } },
        { "capacity 0",
          [] (auto& c)
          {
              c.ringFrames = 0;
              c.advertRingFrames = 1024;
          } },
        { "header ring larger than the advertised size", [] (auto& c) { c.advertRingFrames = 512; } },
        { "header channels beyond the advertised size", [] (auto& c) { c.advertChannels = 1; } },
        { "size 47 makes no attempt", [] (auto&) {}, 47 },
        { "size 0 makes no attempt", [] (auto&) {}, 0 },
    };

    const int descriptorsBefore = vodedetest::countDescriptors();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto config = streamNamed ("bad");
        c.change (config);
        LocalRegionWriter writer (config);
        ASSERT_TRUE (writer.isValid()) << writer.error();

        VodedeShmReader reader;
        reader.openRegion (writer.name(), c.openedBytes.value_or (writer.advertisedBytes()));
        EXPECT_FALSE (reader.connected());
        EXPECT_EQ (reader.name(), juce::String());
        EXPECT_EQ (reader.getHeader(), nullptr);
        EXPECT_EQ (vodedetest::countDescriptors(), descriptorsBefore);
    }

    // The same writer settings without a fault open: the table does not fail for another reason.
    LocalRegionWriter good (streamNamed ("good"));
    VodedeShmReader reader;
    reader.openRegion (good.name(), good.advertisedBytes());
    EXPECT_TRUE (reader.connected());
}

TEST (LocalRegion, PollKeepsOpensAndClosesByTheAdvertisedName)
{
    vodedetest::TempHome home;
    vodederig::LocalRigConfig config;
    config.streams = { streamNamed ("poll") };
    vodederig::LocalRig rig (config);
    ASSERT_TRUE (rig.start()) << rig.error();
    const auto& region = *rig.regions().front();
    const auto first = region.name();

    VodedeShmReader reader;
    ASSERT_TRUE (reader.poll (1));
    EXPECT_EQ (reader.name(), juce::String (first));

    // With the object gone from the system, only a reader that does not reopen stays connected.
    ::shm_unlink (first.c_str());
    EXPECT_TRUE (reader.poll (1));
    EXPECT_EQ (reader.name(), juce::String (first));

    // A new name whose object is missing: the old region is closed and nothing is open.
    ASSERT_TRUE (rig.renameAll());
    ::shm_unlink (region.name().c_str());
    EXPECT_FALSE (reader.poll (1));
    EXPECT_FALSE (reader.connected());

    ASSERT_TRUE (rig.renameAll());
    ASSERT_TRUE (reader.poll (1));
    EXPECT_EQ (reader.name(), juce::String (region.name()));

    EXPECT_FALSE (reader.poll (2)); // no entry for stream 2
    EXPECT_FALSE (reader.connected());
}
