#pragma once

// The rig's local half as a library: shared-memory regions written the way a rig writes them,
// and the advertisement file that names them. The command `vodede-rig local` drives it; tests
// may also use it in-process.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <juce_core/juce_core.h>

#include "plugin/VodedeRingReader.h"

namespace vodederig
{

enum class LocalPattern
{
    Sine,  // level × sin(2π f t), one frequency per channel
    Count, // countSample(frame, channel): tells a reader which frame and channel it holds
    Silence
};

// The counting pattern: (frame mod 2^20) + channel / 8, exact in a float for channels 0 to 7.
float countSample (uint64_t frame, uint32_t channel);

struct LocalStreamConfig
{
    uint32_t id = 1;
    std::string shmName;
    uint32_t channels = 2;
    uint32_t sampleRate = 48000;
    uint32_t ringFrames = 8192;
    LocalPattern pattern = LocalPattern::Sine;
    std::vector<double> frequencies { 440.0 }; // per channel; the last one repeats
    double level = 0.5;

    // Faults a broken rig could show.
    uint32_t magic = corvane::VodedeShmHeader::expectedMagic;
    uint32_t layoutVersion = corvane::VodedeShmHeader::expectedVersion;
    uint64_t objectShortBy = 0;  // the object is this many bytes shorter than advertised
    uint32_t advertChannels = 0; // what the advertisement says, when it should differ (0: same)
    uint32_t advertRingFrames = 0;
    uint32_t nonFiniteEvery = 0; // every n-th frame NaN, +inf, −inf in turn (RigNonFinite.h)
};

// One stream's region: a POSIX shared-memory object with the 64-byte header and the ring.
class LocalRegionWriter
{
public:
    explicit LocalRegionWriter (const LocalStreamConfig& config);
    ~LocalRegionWriter();

    LocalRegionWriter (const LocalRegionWriter&) = delete;
    LocalRegionWriter& operator= (const LocalRegionWriter&) = delete;

    // False when the object could not be made; error() then says why.
    bool isValid() const { return base != nullptr; }
    const std::string& error() const { return errorText; }

    const std::string& name() const { return currentName; }
    const LocalStreamConfig& config() const { return cfg; }
    size_t advertisedBytes() const;
    uint64_t writePosition() const;

    // Writes the next frames of the pattern into their slots, then publishes the write position.
    void write (uint32_t frames);

    // Publishes a position without writing frames, e.g. a writer that starts counting again.
    void publish (uint64_t position);

    // Moves the region to a new object under another name, content and position kept; the old
    // object is unlinked (a reader that has it mapped keeps its mapping).
    bool rename (const std::string& newName);

    // Keep the object in the system when this writer goes away.
    void leaveObject() { unlinkOnExit = false; }

private:
    bool create (const std::string& objectName);
    void release();
    float sample (uint64_t frame, uint32_t channel) const;
    corvane::VodedeShmHeader* header() const { return static_cast<corvane::VodedeShmHeader*> (base); }

    LocalStreamConfig cfg;
    std::string currentName;
    std::string errorText;
    void* base = nullptr;
    size_t objectBytes = 0;
    uint64_t written = 0;
    bool unlinkOnExit = true;
};

struct LocalRigConfig
{
    std::vector<LocalStreamConfig> streams;
    bool singleStreamForm = false;           // root object is stream 1's entry; only the first stream
    int64_t pid = 0;                         // 0: this process
    std::string pluginVersion = "1.1.0";     // empty: the key is left out
    juce::File advertFile;                   // default: where the plug-in looks for it
    std::optional<uint64_t> stopAfterFrames; // stop advancing once this many frames are written
    bool leaveFile = false;
    bool leaveObjects = false;
};

// A whole local rig: its regions, its advertisement file, and real-time pacing.
class LocalRig
{
public:
    explicit LocalRig (LocalRigConfig config);
    ~LocalRig();

    // Makes every region, then writes the advertisement (so a reader that sees the file finds
    // the regions). False with error() on failure.
    bool start();
    const std::string& error() const { return errorText; }

    // Writes every frame that is due by the wall clock since start().
    void paceOnce();

    // Gives every region a new name ("<first name>-r<n>") and rewrites the advertisement.
    bool renameAll();

    const std::vector<std::unique_ptr<LocalRegionWriter>>& regions() const { return writers; }
    const juce::File& advertFile() const { return advert; }

    // The advertisement text for the current regions.
    juce::String advertJson() const;

private:
    bool writeAdvert();

    LocalRigConfig cfg;
    juce::File advert;
    std::vector<std::unique_ptr<LocalRegionWriter>> writers;
    std::chrono::steady_clock::time_point startTime;
    int renames = 0;
    bool started = false;
    std::string errorText;
};

} // namespace vodederig
