#include <gtest/gtest.h>

#include <random>

#include <sys/mman.h>

#include "RigLocalWriter.h"
#include "support/TestSupport.h"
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
    return waitFor (
        [&]
        {
            VodedeShmReader probe;
            return probe.poll (1) && probe.getHeader()->writePos.load() == frames;
        });
}

bool closed (VodedePluginProcessor& p)
{
    return ! A::ready (p) && ! A::shm (p).connected() && ! A::ring (p).has_value();
}

uint64_t waiting (VodedePluginProcessor& p) { return A::ring (p).has_value() ? A::ring (p)->available() : 0; }

std::vector<std::string> withStream (std::vector<std::string> args, const std::string& name)
{
    args.insert (args.end(), { "--stream", "1:" + name });
    return args;
}

// A rig process serving stream 1 from a fresh region under a temporary HOME, and a processor.
struct RigAndProcessor
{
    RigAndProcessor (const std::string& tag, const std::vector<std::string>& args)
        : name (vodedetest::uniqueShmName (tag)), rig ("local", withStream (args, name))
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
    RigProcess rig ("local",
                    { "--pattern", "count", "--stop-after", "4800", "--stream", "2:" + two, "--stream", "1:" + one });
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
        { "--magic", "0" },    { "--layout-version", "2" }, { "--short-by", "4096" },
        { "--channels", "1" }, { "--ring-frames", "3000" }, { "--advert-ring-frames", "1024" },
        { "--rate", "4000" },  { "--rate", "1000000" },     { "--ring-frames", "512" },
    };

    VodedePluginProcessor p;
    const int descriptors = vodedetest::countDescriptors();
    for (const auto& fault : faults)
    {
        SCOPED_TRACE (fault[0]);
        const auto name = vodedetest::uniqueShmName ("fault");
        RigProcess rig ("local", withStream (fault, name));
        ASSERT_TRUE (advertNames (1, name));

        for (int tick = 0; tick < 3; ++tick)
        {
            A::tick (p);
            EXPECT_TRUE (closed (p));
        }
        EXPECT_EQ (vodedetest::countDescriptors(), descriptors);
    }

    // The same processor opens a sound region: the faults above were the only reason.
    const auto name = vodedetest::uniqueShmName ("sound");
    RigProcess rig ("local", { "--stream", "1:" + name });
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
        uint32_t lag;     // the Part's figure, in host-rate frames
        uint32_t ringLag; // where the reader starts: 15 ms of the ring's frames
        bool resampling;
    };
    const Case cases[] = {
        { 48000, 48000.0, 720, 720, false }, { 44100, 44100.0, 661, 661, false }, { 44100, 48000.0, 720, 661, true },
        { 44100, 44100.7, 661, 661, false }, { 48000, 96000.0, 1440, 720, true }, { 96000, 48000.0, 720, 1440, true },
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
        EXPECT_EQ (waiting (p), c.ringLag);
        EXPECT_EQ (A::localRate (p), static_cast<double> (c.ringRate));
        EXPECT_EQ (A::resampling (p), c.resampling);

        // A later host rate leaves the ring's rate alone; the resampling flag follows the host.
        A::setHostRate (p, 22050.0);
        A::tick (p);
        EXPECT_TRUE (A::resampling (p));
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
        return std::thread (
            [&]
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
    std::thread audio (
        [&]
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

using vodedetest::frameOf;
using vodedetest::InProcessRig;

// A steady rig played into the processor on a virtual clock: the rig publishes a chunk of 128
// frames whenever one is due, the host asks for each block up to 1 ms after it is due, and the
// ring opens just before a block is asked for. Every output frame must be the rig's next one.
TEST (LocalSupervision, SteadyRigPlaysWithoutGapsAtEveryBlockSize)
{
    struct Case
    {
        uint32_t ringRate;
        double hostRate;
        int block;
        uint32_t lag; // ring frames behind the writer where the first block starts reading
    };
    const Case cases[] = {
        { 48000, 48000.0, 256, 720 }, // 15 ms is enough
        { 48000, 48000.0, 512, 802 },   { 48000, 48000.0, 1024, 1314 }, { 48000, 48000.0, 2048, 2338 },
        { 48000, 48000.0, 4096, 4386 }, { 44100, 48000.0, 2048, 2149 },
    };
    constexpr double seconds = 30.0;
    constexpr uint32_t chunk = 128;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.ringRate) + " Hz ring, block " + std::to_string (c.block));
        InProcessRig rig (8192, c.ringRate);
        ASSERT_TRUE (rig.started);
        VodedePluginProcessor p;
        p.prepareToPlay (c.hostRate, c.block);
        A::stepHostClock (p, c.block / c.hostRate);

        std::mt19937 random (7);
        std::uniform_real_distribution<double> lateness (0.0, 0.001);
        const double chunkSeconds = chunk / static_cast<double> (c.ringRate);
        const double blockSeconds = c.block / c.hostRate;

        // The rig has run a while; the ring opens 0.1 ms before the first block is due, 15 ms
        // behind the writer, since no block has been sent yet.
        rig.writer().write (48000);
        double nextChunk = 0.0005;
        A::tick (p);
        ASSERT_TRUE (A::ready (p));
        EXPECT_EQ (waiting (p), static_cast<uint64_t> (c.ringRate * 0.015));

        const double ratio = c.ringRate / c.hostRate;
        const bool direct = c.ringRate == static_cast<uint32_t> (c.hostRate);
        // The first block reads one block straight, or fills the empty FIFO when resampling.
        const auto firstRead =
            direct ? static_cast<uint64_t> (c.block) : static_cast<uint64_t> (std::ceil (c.block * ratio)) + 2;
        juce::AudioBuffer<float> buffer (2, c.block);
        juce::MidiBuffer midi;
        int64_t badFrames = 0, frames = 0;
        double previous = -1.0;
        int settling = 0;

        for (double due = 0.0001; due < seconds; due += blockSeconds)
        {
            const double asked = due + lateness (random);
            for (; nextChunk <= asked; nextChunk += chunkSeconds)
                rig.writer().write (chunk);

            p.processBlock (buffer, midi);
            if (frames == 0)
            {
                EXPECT_EQ (waiting (p) + firstRead, c.lag);
            }
            for (int i = 0; i < c.block; ++i, ++frames)
            {
                const double left = buffer.getSample (0, i);
                const double right = buffer.getSample (1, i);
                if (direct)
                {
                    // The counting pattern wraps at 2^20 frames.
                    const bool next =
                        previous < 0.0 || left == previous + 1.0 || (left == 0.0 && previous == 1048575.0);
                    badFrames += (right == left + 0.125 && next) ? 0 : 1;
                }
                else
                {
                    // The interpolator rings for a few frames where it starts from silence and
                    // where the pattern wraps at 2^20.
                    if (frames == 0 || previous > 1048570.0)
                        settling = 8;
                    // Steps of the ratio, within the rounding of floats near 2^20; silence breaks them.
                    const bool next = std::abs (left - previous - ratio) < 2.0;
                    badFrames += next || settling > 0 ? 0 : 1;
                    settling = std::max (0, settling - 1);
                }
                previous = left;
            }
        }
        EXPECT_EQ (badFrames, 0) << "of " << frames << " frames";
    }
}

// A ring small enough that the reader's lag reaches the slots the writer is filling: the reader
// must never copy a slot that is being written (here: written, not yet published).
TEST (LocalSupervision, ReaderNeverReadsWhereTheWriterIsWriting)
{
    struct Case
    {
        uint32_t ringFrames;
        uint32_t unpublished;
    };
    const Case cases[] = { { 256, 64 }, { 512, 64 }, { 1024, 128 }, { 8192, 256 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ("ring of " + std::to_string (c.ringFrames));
        InProcessRig rig (c.ringFrames);
        ASSERT_TRUE (rig.started);
        VodedePluginProcessor p;
        p.prepareToPlay (48000.0, 128);
        rig.writer().write (5000);
        A::tick (p);

        // The writer fills its next slots; their frames are not published yet.
        rig.writer().write (c.unpublished);
        rig.writer().publish (5000);

        std::vector<float> out (2 * 1024, -1.0f);
        const int got = A::readLocal (p, out.data(), 1024);
        int torn = 0;
        for (int i = 0; i < got; ++i)
            torn += frameOf (&out[2 * i]) < 0 || frameOf (&out[2 * i]) >= 5000 ? 1 : 0;
        EXPECT_EQ (torn, 0) << "of " << got << " frames read";
        EXPECT_EQ (got > 0, A::ready (p));
    }
}

// The reader fell behind: by more than the ring (lapped), or nearly so. It resumes at the lag
// behind the writer, with the newest frames, never with slots written over.
TEST (LocalSupervision, ReaderThatFellBehindResumesAtTheLag)
{
    for (const uint32_t behind : { 3u * 8192u, 8192u - 100u })
    {
        SCOPED_TRACE (behind);
        InProcessRig rig (8192);
        ASSERT_TRUE (rig.started);
        VodedePluginProcessor p;
        p.prepareToPlay (48000.0, 512);
        A::stepHostClock (p, 512 / 48000.0);
        rig.writer().write (5000);
        A::tick (p);
        ASSERT_TRUE (A::ready (p));
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        const auto frameAt = [&] (int i)
        {
            const float pair[] = { buffer.getSample (0, i), buffer.getSample (1, i) };
            return frameOf (pair);
        };
        p.processBlock (buffer, midi);
        ASSERT_GE (frameAt (511), 0);

        // 802: one 512-frame block, its resampler margin of 2 and 6 ms.
        rig.writer().write (behind);
        const auto written = rig.writer().writePosition();
        p.processBlock (buffer, midi);
        EXPECT_EQ (frameAt (0), static_cast<int64_t> ((written - 802) & 0xFFFFF));
        EXPECT_EQ (frameAt (511), static_cast<int64_t> ((written - 802 + 511) & 0xFFFFF));
    }
}

// A hand-over that gave up (the audio side held its read too long) leaves the region open but
// not ready; when the same region is wanted again, a later tick must make it ready, not keep it.
TEST (LocalSupervision, HandOverThatGaveUpIsFinishedWhenTheSameRegionIsWantedAgain)
{
    InProcessRig rig (8192);
    ASSERT_TRUE (rig.started);
    VodedePluginProcessor p;
    rig.writer().write (5000);
    A::tick (p);
    ASSERT_TRUE (A::ready (p));

    A::busyFlag (p).store (true); // a read that outlasts the hand-over's wait
    p.setSourceMode (Mode::Network);
    A::tick (p);
    EXPECT_FALSE (A::ready (p));
    EXPECT_TRUE (A::shm (p).connected());
    p.setSourceMode (Mode::Local);
    A::busyFlag (p).store (false);

    A::tick (p);
    EXPECT_TRUE (A::ready (p));
    std::vector<float> out (2 * 64);
    EXPECT_EQ (A::readLocal (p, out.data(), 64), 64);
}

// A rig that makes its object shorter while it is mapped: reads past the new end must not bring
// the host down (SIGBUS), the next tick hands the region back, and a whole object opens again.
TEST (LocalSupervision, RegionShrunkUnderTheReaderKeepsTheHostAlive)
{
    InProcessRig rig (8192);
    ASSERT_TRUE (rig.started);
    const auto full = static_cast<off_t> (rig.writer().advertisedBytes());
    const auto resize = [&] (off_t bytes)
    {
        const int fd = ::shm_open (rig.name().c_str(), O_RDWR, 0);
        const bool done = fd >= 0 && ::ftruncate (fd, bytes) == 0;
        if (fd >= 0)
            ::close (fd);
        return done;
    };

    VodedePluginProcessor p;
    rig.writer().write (20000);
    A::tick (p);
    ASSERT_TRUE (A::ready (p));

    // Read before any tick has seen the new size.
    ASSERT_TRUE (resize (64));
    std::vector<float> out (2 * 512, -1.0f);
    const int got = A::readLocal (p, out.data(), 512);
    for (int i = 0; i < got; ++i)
        ASSERT_EQ (out[2 * i], 0.0f) << "frame " << i;
    A::tick (p);
    EXPECT_TRUE (closed (p));
    A::tick (p);
    EXPECT_TRUE (closed (p)); // still shorter than advertised: not opened

    ASSERT_TRUE (resize (full));
    rig.writer().write (1000);
    A::tick (p);
    ASSERT_TRUE (A::ready (p));
    EXPECT_EQ (A::readLocal (p, out.data(), 512), 512);
    EXPECT_GE (frameOf (&out[0]), 0);

    // Shrunk again, this time the tick comes first and nothing is read.
    ASSERT_TRUE (resize (4096));
    A::tick (p);
    EXPECT_TRUE (closed (p));
}
