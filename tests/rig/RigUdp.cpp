// vodede-rig udp: serves the rig's end of the UDP protocol until its time is up or a signal arrives.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "RigCommands.h"
#include "RigUdpServer.h"

namespace vodederig
{
namespace
{
// Only the signal handler writes this and only the main loop reads it.
volatile std::sig_atomic_t stopRequested = 0;
void onSignal (int) { stopRequested = 1; }

// Goes to stderr, both for --help (exit 0) and for a missing value or an unknown option (exit 2).
void printUdpUsage()
{
    std::fprintf (stderr, "usage: vodede-rig udp [options]\n"
                          "  --address A          listen address (default 127.0.0.1; any 127.0.0.0/8 address)\n"
                          "  --port N             UDP port (default 8713)\n"
                          "  --password P         password a Subscribe must carry (default none)\n"
                          "  --daw-limit N        subscriptions served at once (default no limit)\n"
                          "  --reject-reason R    refuse every Subscribe with reason R\n"
                          "  --mute               take Subscribes but answer nothing\n"
                          "  --no-accept          start audio without an Accept\n"
                          "  --audio-after-accept MS   start a new subscription's audio this long after its Accept\n"
                          "  --rate HZ            sample rate (default 48000)\n"
                          "  --claimed-rate HZ    rate the packets state, while the clock runs at --rate\n"
                          "  --channels N         samples per frame in the packets (default 2)\n"
                          "  --frames N           stereo frames per packet, 1 to 252 (default 252)\n"
                          "  --ppm X              clock error in parts per million (default 0)\n"
                          "  --start-frame N      index of the first frame (default 0)\n"
                          "  --sine HZ            sine frequency (default 440)\n"
                          "  --amplitude X        sine amplitude (default 0.5)\n"
                          "  --jitter-ms N        send each packet up to N ms late\n"
                          "  --loss PCT, --duplicate PCT, --reorder PCT\n"
                          "  --malformed-every N  one bad datagram after every N-th packet\n"
                          "  --flood N            N datagrams of another stream in front of each packet\n"
                          "  --non-finite-every N every N-th frame NaN, +inf, -inf in turn\n"
                          "  --stall-at MS --stall-for MS   go silent for a while, then come back\n"
                          "  --restart-at MS      count frames from 0 again at that time\n"
                          "  --seconds N          run this long (default: until SIGINT/SIGTERM)\n");
}
} // namespace

// Parses the options from argv[1] on, runs the server, and checks every 5 ms for a signal, the
// time limit, a stall and a restart. Returns 0 after a run, 1 when the server cannot listen and 2
// on bad usage.
int runUdpCommand (int argc, char** argv)
{
    UdpRigOptions o;
    double seconds = 0.0;
    // -1 leaves the stall or restart off. A stallFor of 0 also means no stall, since ms can never
    // be at least stallAt and below stallAt + 0.
    long stallAt = -1, stallFor = 0, restartAt = -1;

    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--help")
        {
            printUdpUsage();
            return 0;
        }
        if (a == "--mute")
        {
            o.answer = false;
            continue;
        }
        if (a == "--no-accept")
        {
            o.sendAccept = false;
            continue;
        }
        // Every option other than the three flags takes a value, so one given as the last argument
        // is a usage error.
        if (i + 1 >= argc)
        {
            printUdpUsage();
            return 2;
        }

        // ++i consumes the value, so the loop does not read it as an option. The atoi, atof and
        // strto* parses give 0 for text that is not a number and report no error.
        const char* v = argv[++i];
        if (a == "--address")
            o.address = v;
        else if (a == "--port")
            o.port = std::atoi (v);
        else if (a == "--password")
            o.password = v;
        else if (a == "--daw-limit")
            o.dawLimit = std::atoi (v);
        else if (a == "--reject-reason")
            o.rejectReason = static_cast<uint16_t> (std::atoi (v));
        else if (a == "--audio-after-accept")
            o.audioAfterAcceptMs = std::atoi (v);
        else if (a == "--rate")
            o.sampleRate = static_cast<uint32_t> (std::strtoul (v, nullptr, 10));
        else if (a == "--claimed-rate")
            o.claimedRate = static_cast<uint32_t> (std::strtoul (v, nullptr, 10));
        else if (a == "--channels")
            o.channels = static_cast<uint16_t> (std::clamp (std::atoi (v), 1, 8));
        else if (a == "--frames")
            o.framesPerPacket = std::atoi (v);
        else if (a == "--ppm")
            o.clockErrorPpm = std::atof (v);
        else if (a == "--start-frame")
            o.startFrame = std::strtoull (v, nullptr, 10);
        else if (a == "--sine")
            o.sineHz = std::atof (v);
        else if (a == "--amplitude")
            o.amplitude = static_cast<float> (std::atof (v));
        else if (a == "--jitter-ms")
            o.jitterMs = std::atoi (v);
        else if (a == "--loss")
            o.lossPercent = std::atof (v);
        else if (a == "--duplicate")
            o.duplicatePercent = std::atof (v);
        else if (a == "--reorder")
            o.reorderPercent = std::atof (v);
        else if (a == "--malformed-every")
            o.malformedEvery = std::atoi (v);
        else if (a == "--flood")
            o.floodBurst = std::atoi (v);
        else if (a == "--non-finite-every")
            o.nonFiniteEvery = static_cast<uint32_t> (std::strtoul (v, nullptr, 10));
        else if (a == "--stall-at")
            stallAt = std::atol (v);
        else if (a == "--stall-for")
            stallFor = std::atol (v);
        else if (a == "--restart-at")
            restartAt = std::atol (v);
        else if (a == "--seconds")
            seconds = std::atof (v);
        else
        {
            // An unknown option stops before any socket is opened.
            printUdpUsage();
            return 2;
        }
    }

    // The handlers are installed before the server starts, so SIGINT or SIGTERM ends the loop
    // below and the counts are still printed.
    std::signal (SIGINT, onSignal);
    std::signal (SIGTERM, onSignal);

    RigUdpServer server (o);
    // start fails when the address does not parse as IPv4 or when bind fails.
    if (! server.start())
    {
        std::fprintf (stderr, "vodede-rig udp: cannot listen on %s:%d\n", o.address.c_str(), o.port);
        return 1;
    }
    std::printf ("listening %s:%d\n", o.address.c_str(), o.port);
    // Flushes at once, so the listening line is not held in the buffer when stdout is a pipe or
    // file.
    std::fflush (stdout);

    using namespace std::chrono;
    const auto begin = steady_clock::now();
    bool stalled = false, restarted = false;

    while (stopRequested == 0)
    {
        const auto ms = duration_cast<milliseconds> (steady_clock::now() - begin).count();
        // A seconds value of 0 runs until a signal. For example, --seconds 2.5 breaks once 2500 ms
        // have passed.
        if (seconds > 0.0 && ms >= static_cast<long> (seconds * 1000.0))
            break;

        // For example, --stall-at 3000 --stall-for 500 stalls while ms is in [3000, 3500).
        const bool stallNow = stallAt >= 0 && ms >= stallAt && ms < stallAt + stallFor;
        // The options are updated only when the state flips, so the server's lock is taken twice
        // per stall rather than every 5 ms. While sendAudio is false the server's clock keeps
        // running, so the stream resumes at the frame it has reached.
        if (stallNow != stalled)
        {
            stalled = stallNow;
            server.update ([stallNow] (UdpRigOptions& opt) { opt.sendAudio = ! stallNow; });
        }
        // The restarted flag makes the restart fire once, even though ms stays past restartAt.
        if (restartAt >= 0 && ms >= restartAt && ! restarted)
        {
            restarted = true;
            // This only marks the restart as pending. The worker applies it at the start of its
            // next turn.
            server.restartFrameCounter (0);
        }
        // The 5 ms sleep sets how precisely the deadline, the stall and the restart are met.
        std::this_thread::sleep_for (milliseconds (5));
    }

    // stop joins the worker before the counts are read, so they no longer change.
    server.stop();
    // packets counts every audio packet built, including ones the loss impairment then drops.
    std::printf ("subscribes %d unsubscribes %d packets %llu rejects %llu\n",
                 server.count (UdpRigEvent::Kind::Subscribe), server.count (UdpRigEvent::Kind::Unsubscribe),
                 static_cast<unsigned long long> (server.audioPacketsSent()),
                 static_cast<unsigned long long> (server.rejectsSent()));
    return 0;
}
} // namespace vodederig
