#include <gtest/gtest.h>

#include "RigLocalWriter.h"
#include "unit/TestSupport.h"
#include "unit/local/LocalTestSupport.h"

using corvane::vodede::VodedePluginProcessor;
using corvane::vodede::VodedeShmReader;
using A = corvane::vodede::VodedeProcessorTestAccess;
using Mode = VodedePluginProcessor::SourceMode;
using vodedetest::RigProcess;
using vodedetest::waitFor;

namespace
{
bool advertNames (uint32_t stream, const std::string& name)
{
    return waitFor ([&] { return VodedeShmReader::peekAdvertName (stream) == juce::String (name); });
}

// Waits until stream 1's region is readable and its writer has stopped at `frames`.
bool writerStandsAt (uint64_t frames)
{
    return waitFor ([&]
    {
        VodedeShmReader probe;
        return probe.poll (1) && probe.getHeader()->writePos.load() == frames;
    });
}

bool closed (VodedePluginProcessor& p)
{
    return ! A::ready (p) && ! A::shm (p).connected() && ! A::ring (p).has_value();
}

uint64_t waiting (VodedePluginProcessor& p)
{
    return A::ring (p).has_value() ? A::ring (p)->available() : 0;
}

std::vector<std::string> withStream (std::vector<std::string> args, const std::string& name)
{
    args.insert (args.end(), { "--stream", "1:" + name });
    return args;
}

// A rig process serving stream 1 from a fresh region under a temporary HOME, and a processor.
struct RigAndProcessor
{
    RigAndProcessor (const std::string& tag, const std::vector<std::string>& args)
        : name (vodedetest::uniqueShmName (tag)), rig (withStream (args, name))
    {
    }

    // Waits for the advertisement, then ticks once; true when that opened the source.
    bool open()
    {
        if (! advertNames (1, name))
            return false;
        A::tick (p);
        return A::ready (p);
    }

    vodedetest::TempHome home; // first: the rig inherits HOME
    std::string name;
    RigProcess rig;
    VodedePluginProcessor p;
};
} // namespace

TEST (LocalSupervision, FirstTickOpensTheRegionBehindTheWriter)
{
    vodedetest::TempHome home;
    const auto one = vodedetest::uniqueShmName ("one");
    const auto two = vodedetest::uniqueShmName ("two");
    RigProcess rig ({ "--pattern", "count", "--stop-after", "4800", "--stream", "2:" + two, "--stream", "1:" + one });
    ASSERT_TRUE (rig.started());
    ASSERT_TRUE (advertNames (1, one));
    EXPECT_EQ (VodedeShmReader::advertisedStreamIds(), (std::vector<uint32_t> { 1, 2 }));
    ASSERT_TRUE (writerStandsAt (4800));

    VodedePluginProcessor p;
    const auto start = juce::Time::getMillisecondCounter();
    ASSERT_TRUE (vodedetest::pumpUntil ([&] { return A::ready (p); }, 10000));
    // The first tick comes 200 ms after construction; the bound only allows for a loaded machine.
    EXPECT_LT (juce::Time::getMillisecondCounter() - start, 2000u);

    EXPECT_EQ (A::shm (p).name(), juce::String (one));
    EXPECT_EQ (waiting (p), 720u);
    EXPECT_EQ (A::localRate (p), 48000.0);
    EXPECT_FALSE (A::resampling (p));

    std::vector<float> out (2 * 1024, -1.0f);
    ASSERT_EQ (A::readLocal (p, out.data(), 1024), 720);
    EXPECT_EQ (out[0], vodederig::countSample (4080, 0));
    EXPECT_EQ (out[2 * 719 + 1], vodederig::countSample (4799, 1));

    // Name unchanged and the rig alive: a tick neither reopens nor resyncs.
    A::tick (p);
    EXPECT_TRUE (A::ready (p));
    EXPECT_EQ (waiting (p), 0u);
}

TEST (LocalSupervision, RigThatExitsIsClosedAtTheNextTick)
{
    RigAndProcessor s ("exit", { "--single", "--leave-file" });
    auto& p = s.p;
    ASSERT_TRUE (s.open());

    s.rig.stop(); // reaped: a zombie would still answer kill(pid, 0)
    ASSERT_TRUE (VodedeShmReader::advertFile().existsAsFile());
    EXPECT_EQ (VodedeShmReader::peekAdvertName (1), juce::String (s.name));
    EXPECT_EQ (::shm_open (s.name.c_str(), O_RDONLY, 0), -1); // the rig removed its region
    A::tick (p);
    EXPECT_TRUE (closed (p));
    A::tick (p);
    EXPECT_TRUE (closed (p));
}

TEST (LocalSupervision, RenamedRegionIsReopenedBehindTheWriter)
{
    RigAndProcessor s ("ren", { "--pattern", "count", "--stop-after", "4800" });
    auto& p = s.p;
    const auto& name = s.name;
    ASSERT_TRUE (writerStandsAt (4800));
    ASSERT_TRUE (s.open());
    std::vector<float> out (2 * 100);
    ASSERT_EQ (A::readLocal (p, out.data(), 100), 100);

    s.rig.signal (SIGUSR1);
    ASSERT_TRUE (advertNames (1, name + "-r1"));
    A::tick (p);
    ASSERT_TRUE (A::ready (p));
    EXPECT_EQ (A::shm (p).name(), juce::String (name + "-r1"));
    EXPECT_EQ (waiting (p), 720u);
}

TEST (LocalSupervision, NetworkModeClosesAndLocalModeReopens)
{
    RigAndProcessor s ("mode", {});
    auto& p = s.p;
    ASSERT_TRUE (s.open());

    p.setSourceMode (Mode::Network);
    A::tick (p);
    EXPECT_TRUE (closed (p));
    A::tick (p);
    EXPECT_TRUE (closed (p));

    p.setSourceMode (Mode::Local);
    A::tick (p);
    EXPECT_TRUE (A::ready (p));
}

TEST (LocalSupervision, RegionThatFailsTheTestKeepsTheSourceClosed)
{
    vodedetest::TempHome home;
    const std::vector<std::vector<std::string>> faults = {
        { "--magic", "0" },
        { "--layout-version", "2" },
        { "--short-by", "4096" },
        { "--channels", "1" },
        { "--ring-frames", "3000" },
        { "--advert-ring-frames", "1024" },
    };

    VodedePluginProcessor p;
    const int descriptors = vodedetest::openDescriptorCount();
    for (const auto& fault : faults)
    {
        SCOPED_TRACE (fault[0]);
        const auto name = vodedetest::uniqueShmName ("fault");
        RigProcess rig (withStream (fault, name));
        ASSERT_TRUE (advertNames (1, name));

        for (int tick = 0; tick < 3; ++tick)
        {
            A::tick (p);
            EXPECT_TRUE (closed (p));
        }
        EXPECT_EQ (vodedetest::openDescriptorCount(), descriptors);
    }

    // The same processor opens a sound region: the faults above were the only reason.
    const auto name = vodedetest::uniqueShmName ("sound");
    RigProcess rig ({ "--stream", "1:" + name });
    ASSERT_TRUE (advertNames (1, name));
    A::tick (p);
    EXPECT_TRUE (A::ready (p));
}

TEST (LocalSupervision, RingRateAgainstHostRate)
{
    vodedetest::TempHome home;
    VodedePluginProcessor p;

    struct Case
    {
        uint32_t ringRate;
        double hostRate;
        uint32_t lag;
        bool resampling;
    };
    const Case cases[] = {
        { 48000, 48000.0, 720, false },
        { 44100, 44100.0, 661, false },
        { 44100, 48000.0, 720, true },
        { 44100, 44100.7, 661, false },
        { 48000, 96000.0, 1440, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.hostRate);
        vodederig::LocalRigConfig config;
        config.streams.resize (1);
        config.streams[0].shmName = vodedetest::uniqueShmName ("rate");
        config.streams[0].sampleRate = c.ringRate;
        vodederig::LocalRig rig (config);
        ASSERT_TRUE (rig.start()) << rig.error();
        rig.regions()[0]->write (5000);

        A::setHostRate (p, c.hostRate);
        EXPECT_EQ (A::targetLatency (p), c.lag);
        A::tick (p);
        ASSERT_TRUE (A::ready (p));
        EXPECT_EQ (waiting (p), c.lag); // counted in ring frames, from the host rate
        EXPECT_EQ (A::localRate (p), static_cast<double> (c.ringRate));
        EXPECT_EQ (A::resampling (p), c.resampling);

        // A later host rate does not touch the open ring's figures.
        A::setHostRate (p, 22050.0);
        A::tick (p);
        EXPECT_EQ (A::resampling (p), c.resampling);
        EXPECT_EQ (A::localRate (p), static_cast<double> (c.ringRate));

        p.setSourceMode (Mode::Network);
        A::tick (p);
        p.setSourceMode (Mode::Local);
    }
}

// The audio side stays inside one read far longer than the hand-over waits: the control side
// must give up for that tick without unmapping, and finish at a later tick.
TEST (LocalSupervision, RingStaysMappedWhileTheAudioSideHoldsItsRead)
{
    RigAndProcessor s ("hold", { "--pattern", "count" });
    auto& p = s.p;
    const auto& name = s.name;
    ASSERT_TRUE (s.open());

    std::atomic<bool> entered { false }, release { false };
    std::atomic<int> badFrames { 0 };
    const auto holdOneRead = [&]
    {
        entered = false;
        release = false;
        return std::thread ([&]
        {
            auto& busy = A::busyFlag (p);
            busy.store (true);
            if (A::ready (p) && A::ring (p).has_value())
            {
                entered = true;
                std::vector<float> out (2 * 64);
                while (! release)
                {
                    // Touches the mapping throughout: unmapped memory here would crash.
                    const auto got = A::ring (p)->read (out.data(), 64);
                    for (uint32_t i = 0; i < got; ++i)
                        if (out[2 * i + 1] != out[2 * i] + 0.125f)
                            ++badFrames;
                    std::this_thread::sleep_for (std::chrono::milliseconds (1));
                }
            }
            busy.store (false, std::memory_order_release);
        });
    };

    // Network mode while the read is held: ready clears at once, the mapping stays.
    auto audio = holdOneRead();
    ASSERT_TRUE (waitFor ([&] { return entered.load(); }));
    p.setSourceMode (Mode::Network);
    A::tick (p);
    EXPECT_FALSE (A::ready (p));
    EXPECT_TRUE (A::shm (p).connected());
    EXPECT_TRUE (A::ring (p).has_value());
    A::tick (p);
    EXPECT_TRUE (A::shm (p).connected());
    release = true;
    audio.join();
    A::tick (p);
    EXPECT_TRUE (closed (p));

    // A renamed region while the read is held: not ready until the read ends, then reopened.
    p.setSourceMode (Mode::Local);
    A::tick (p);
    ASSERT_TRUE (A::ready (p));
    audio = holdOneRead();
    ASSERT_TRUE (waitFor ([&] { return entered.load(); }));
    s.rig.signal (SIGUSR1);
    ASSERT_TRUE (advertNames (1, name + "-r1"));
    A::tick (p);
    EXPECT_FALSE (A::ready (p));
    EXPECT_EQ (A::shm (p).name(), juce::String (name));
    release = true;
    audio.join();
    A::tick (p);
    EXPECT_TRUE (A::ready (p));
    EXPECT_EQ (A::shm (p).name(), juce::String (name + "-r1"));
    EXPECT_EQ (badFrames.load(), 0);
}

// Reads without pause on a second thread while the control side closes and reopens the region
// a thousand times: every read either finds the ring mapped or reads nothing.
TEST (LocalSupervision, ReadsStaySafeAcrossAThousandReopens)
{
    RigAndProcessor s ("stress", { "--pattern", "count" });
    auto& p = s.p;
    ASSERT_TRUE (s.open());

    std::atomic<bool> stop { false };
    std::atomic<int64_t> framesRead { 0 }, reads { 0 }, badFrames { 0 };
    std::thread audio ([&]
    {
        std::vector<float> out (2 * 512);
        while (! stop)
        {
            const int got = A::readLocal (p, out.data(), 512);
            ++reads;
            framesRead += got;
            for (int i = 0; i < got; ++i)
            {
                const bool stereoPair = out[2 * i + 1] == out[2 * i] + 0.125f;
                const bool follows = i == 0 || out[2 * i] == out[2 * i - 2] + 1.0f || out[2 * i] == 0.0f;
                if (! stereoPair || ! follows)
                    ++badFrames;
            }
        }
    });

    // A read preempted for longer than the hand-over waits makes a tick give up, as designed;
    // the next tick finishes the job, so each step may take a few ticks on a loaded machine.
    const auto tickUntil = [&] (const std::function<bool()>& done)
    {
        for (int tick = 0; tick < 20 && ! done(); ++tick)
            A::tick (p);
        return done();
    };

    int failedReopens = 0;
    for (int round = 0; round < 1000; ++round)
    {
        p.setSourceMode (Mode::Network);
        failedReopens += tickUntil ([&] { return ! A::shm (p).connected(); }) ? 0 : 1;
        p.setSourceMode (Mode::Local);
        failedReopens += tickUntil ([&] { return A::ready (p); }) ? 0 : 1;
    }

    stop = true;
    audio.join();
    EXPECT_EQ (failedReopens, 0);
    EXPECT_EQ (badFrames.load(), 0);
    EXPECT_GT (framesRead.load(), 0);
    EXPECT_GT (reads.load(), 1000);
}
