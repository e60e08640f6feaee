// vodede-rig local: serves streams through shared memory the way a rig on the same computer does.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <unistd.h>

#include "RigCommands.h"
#include "RigLocalWriter.h"

namespace vodederig
{
namespace
{
// Printed verbatim to stdout by --help or -h; the options it lists are split between
// applyStreamOption and runLocalCommand's own loop.
const char* const localHelp = R"(usage: vodede-rig local [options]

Writes the advertisement file (default: the plug-in's location, under $HOME) and one
shared-memory region per stream, and writes frames at real-time pace until its time is up or
SIGINT/SIGTERM arrives. On exit it removes its regions and its file unless told to leave them.
The file is written after the regions, so a reader that sees it finds them.

Streams: options before the first --stream set defaults for every stream; options after a
--stream apply to that stream only. Without --stream there is one stream, id 1.
  --stream ID[:NAME]      serve stream ID from the region NAME (default /vodede-rig-PID-ID)
  --rate HZ               sample rate in the header (48000)
  --channels N            channel count in the header and the advertisement (2)
  --ring-frames N         ring capacity in frames (8192)
  --pattern P             sine | count | silence (sine); count writes frame mod 2^20 + channel/8
  --freq HZ[,HZ...]       sine frequency per channel, the last repeats (440)
  --level L               sine amplitude (0.5)
Faults, per stream:
  --magic HEX             header magic (43564252)
  --layout-version N      header layout version (1)
  --short-by BYTES        make the object this much shorter than the advertised size
  --advert-channels N     advertise another channel count than the header holds
  --advert-ring-frames N  advertise another ring capacity than the header holds
  --non-finite-every N    every N-th frame NaN, +inf, -inf in turn
Rig:
  --single                single-stream form: the root object is stream 1's entry
  --pid N                 pid written into the file (default: this process)
  --plugin-version TEXT   "pluginVersion" (1.1.0); an empty TEXT leaves the key out
  --advert-file PATH      write the advertisement here instead
  --seconds S             run this long, then exit (default: until a signal)
  --stop-after FRAMES     stop advancing once this many frames are written; keep running
  --leave-file            leave the advertisement file behind on exit
  --leave-shm             leave the regions behind on exit
Signals:
  SIGUSR1                 move every region to a new name (NAME-rN) and rewrite the file
)";

// Set by SIGINT or SIGTERM; the main loop checks it at the top of each pass.
volatile std::sig_atomic_t stopRequested = 0;
volatile std::sig_atomic_t renameRequests = 0;

void onStop (int) { stopRequested = 1; }
// Counts signals rather than setting a flag, so two SIGUSR1 arriving between passes still cause
// two renames.
void onRename (int) { renameRequests = renameRequests + 1; }

// Accepts only a whole string of digits: strtoull would wrap "-1" to its largest value, so a
// leading minus is refused. "" fails because end stays at text, "12x" because *end is not 0, and
// an overflow through errno.
bool parseUnsigned (const char* text, uint64_t& out, int base = 10)
{
    char* end = nullptr;
    errno = 0;
    const auto v = std::strtoull (text, &end, base);
    if (errno != 0 || end == text || *end != 0 || text[0] == '-')
        return false;
    out = v;
    return true;
}

// Narrows to 32 bits: "4294967296" parses but is refused as too large. With base 16, as for
// --magic, the digits are read as hex, and strtoull also takes an optional 0x.
bool parseU32 (const char* text, uint32_t& out, int base = 10)
{
    uint64_t v = 0;
    if (! parseUnsigned (text, v, base) || v > 0xFFFFFFFFu)
        return false;
    out = static_cast<uint32_t> (v);
    return true;
}

// Splits on commas: "440,880" gives {440, 880}. An empty text gives no items and so returns false.
bool parseFrequencies (const char* text, std::vector<double>& out)
{
    out.clear();
    for (const auto& item : juce::StringArray::fromTokens (text, ",", {}))
    {
        // getDoubleValue reports no error, so tokens with other characters are refused first;
        // "440Hz" fails here.
        if (! item.containsOnly ("0123456789.eE+-"))
            return false;
        out.push_back (item.getDoubleValue());
    }
    return ! out.empty();
}

// Applies one per-stream option; false when it is not one or its value is bad.
bool applyStreamOption (const std::string& opt, const char* value, LocalStreamConfig& s)
{
    if (opt == "--rate")
        return parseU32 (value, s.sampleRate);
    if (opt == "--channels")
        return parseU32 (value, s.channels);
    if (opt == "--ring-frames")
        return parseU32 (value, s.ringFrames);
    if (opt == "--freq")
        return parseFrequencies (value, s.frequencies);
    if (opt == "--level")
    {
        s.level = std::atof (value);
        return true;
    }
    if (opt == "--magic")
        return parseU32 (value, s.magic, 16);
    if (opt == "--layout-version")
        return parseU32 (value, s.layoutVersion);
    if (opt == "--short-by")
        return parseUnsigned (value, s.objectShortBy);
    if (opt == "--advert-channels")
        return parseU32 (value, s.advertChannels);
    if (opt == "--advert-ring-frames")
        return parseU32 (value, s.advertRingFrames);
    if (opt == "--non-finite-every")
        return parseU32 (value, s.nonFiniteEvery);
    if (opt == "--pattern")
    {
        const std::string p (value);
        if (p == "sine")
            s.pattern = LocalPattern::Sine;
        else if (p == "count")
            s.pattern = LocalPattern::Count;
        else if (p == "silence")
            s.pattern = LocalPattern::Silence;
        else
            return false;
        return true;
    }
    return false;
}
} // namespace

int runLocalCommand (int argc, char** argv)
{
    LocalRigConfig rig;
    LocalStreamConfig defaults;
    // 0 or less means no time limit; the loop below only checks it when it is positive.
    double seconds = 0.0;

    const auto bad = [] (const std::string& what)
    {
        std::fprintf (stderr, "vodede-rig local: %s (try --help)\n", what.c_str());
        return 2;
    };

    for (int i = 1; i < argc; ++i)
    {
        const std::string opt (argv[i]);
        // Null when opt is the last argument. The three flags below need no value, so they are
        // matched before that check.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;

        if (opt == "--help" || opt == "-h")
        {
            std::fputs (localHelp, stdout);
            return 0;
        }
        if (opt == "--single")
            rig.singleStreamForm = true;
        else if (opt == "--leave-file")
            rig.leaveFile = true;
        else if (opt == "--leave-shm")
            rig.leaveObjects = true;
        else if (value == nullptr)
            return bad ("unknown option or missing value: " + opt);
        else
        {
            // The value is consumed before dispatch, so every option from here on takes the next
            // argument, even one that then turns out to be unknown.
            ++i;
            if (opt == "--stream")
            {
                const std::string streamArg (value);
                const auto colon = streamArg.find (':');
                // A stream copies the defaults as they stand now: in "--rate 44100 --stream 1
                // --stream 2 --channels 4" both streams get 44100, and only stream 2 gets 4
                // channels.
                auto stream = defaults;
                // The id is the text before the first colon; "0", "abc" and an empty id as in
                // ":name" are rejected.
                if (! parseU32 (streamArg.substr (0, colon).c_str(), stream.id) || stream.id == 0)
                    return bad ("bad stream id: " + streamArg);
                // No colon leaves the name empty; it is filled in after parsing.
                stream.shmName = colon == std::string::npos ? std::string() : streamArg.substr (colon + 1);
                rig.streams.push_back (stream);
            }
            else if (opt == "--pid")
                rig.pid = std::atoll (value);
            else if (opt == "--plugin-version")
                rig.pluginVersion = value;
            else if (opt == "--advert-file")
                rig.advertFile = juce::File (juce::String (juce::CharPointer_UTF8 (value)));
            else if (opt == "--seconds")
                seconds = std::atof (value);
            else if (opt == "--stop-after")
            {
                uint64_t frames = 0;
                if (! parseUnsigned (value, frames))
                    return bad ("bad frame count: " + std::string (value));
                rig.stopAfterFrames = frames;
            }
            else if (! applyStreamOption (opt, value, rig.streams.empty() ? defaults : rig.streams.back()))
                return bad ("unknown option or bad value: " + opt + " " + value);
        }
    }

    // With no --stream, one stream is served from the defaults, whose id is the config default of
    // 1.
    if (rig.streams.empty())
        rig.streams.push_back (defaults);
    // Generated names use this process's pid, not --pid: stream 2 of pid 4321 becomes
    // /vodede-rig-4321-2.
    for (auto& s : rig.streams)
        if (s.shmName.empty())
            s.shmName = "/vodede-rig-" + std::to_string (::getpid()) + "-" + std::to_string (s.id);

    std::signal (SIGINT, onStop);
    std::signal (SIGTERM, onStop);
    std::signal (SIGUSR1, onRename);

    // Its destructor runs on every return below and removes what it made, unless --leave-shm or
    // --leave-file was given.
    LocalRig localRig (rig);
    if (! localRig.start())
    {
        std::fprintf (stderr, "vodede-rig local: %s\n", localRig.error().c_str());
        return 1;
    }

    const auto started = std::chrono::steady_clock::now();
    int renamesDone = 0;
    while (stopRequested == 0)
    {
        if (seconds > 0.0
            && std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count() >= seconds)
            break;

        // wanted is read once, so signals that arrive during the renames are served on the next
        // pass. A failed rename is reported and still counted.
        for (const int wanted = renameRequests; renamesDone < wanted; ++renamesDone)
            if (! localRig.renameAll())
                std::fprintf (stderr, "vodede-rig local: rename failed\n");

        // paceOnce writes every frame due by the wall clock, so frames missed while sleeping or
        // renaming are caught up on the next pass.
        localRig.paceOnce();
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    return 0;
}
} // namespace vodederig
