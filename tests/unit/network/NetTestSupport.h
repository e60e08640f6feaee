#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include "RigUdpServer.h"
#include "support/ThreadCount.h"
#include "net/VodedeNetClient.h"
#include "plugin/VodedeDriftControl.h"

namespace vodedetest
{
// Stands in for the host's audio thread: pulls from the client at real-time pace, resyncs the
// buffer as the audio path does (dry, or far too deep) and watches what comes out.
class AudioPump
{
public:
    explicit AudioPump (corvane::vodede::VodedeNetClient& c, double rate = 48000.0) : client (c), sampleRate (rate)
    {
        worker = std::thread ([this] { loop(); });
    }

    ~AudioPump()
    {
        running.store (false);
        worker.join();
    }

    uint64_t audibleFrames() const { return audible.load(); }
    bool sawMarker() const { return marker.load(); }
    // Longest wall-clock gap between two audible pulls since the last reset, in ms.
    uint32_t longestGapMs() const { return longestGap.load(); }
    void resetGap() { longestGap.store (0); }
    // Deepest the buffer was found before a resync, since the last reset.
    uint32_t deepest() const { return deepestDepth.load(); }
    void resetDeepest() { deepestDepth.store (0); }

private:
    void loop()
    {
        using Clock = std::chrono::steady_clock;
        std::vector<float> block (2 * 512);
        const auto begin = Clock::now();
        uint64_t pulled = 0;

        while (running.load())
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
            const double seconds = std::chrono::duration<double> (Clock::now() - begin).count();
            auto due = static_cast<uint64_t> (seconds * sampleRate);

            // After a long pause (a loaded machine) skip ahead rather than drain in a burst.
            if (due > pulled + 4096)
                pulled = due - 512;

            while (pulled + 512 <= due)
            {
                const auto target = client.bufferTargetFrames();
                const auto depth = client.bufferDepthFrames();
                if (depth > deepestDepth.load())
                    deepestDepth.store (depth);
                if (corvane::VodedeDriftControl::needsResync (depth, target))
                    client.resyncBuffer();
                (void) client.sourceRate();

                const int got = client.pull (block.data(), 512);
                bool heard = false;
                for (int i = 0; i < got; ++i)
                {
                    const float l = block[2 * i];
                    if (std::abs (l) > 1.5f)
                        marker.store (true);
                    if (std::abs (l) > 0.01f)
                    {
                        audible.fetch_add (1);
                        heard = true;
                    }
                }
                if (heard)
                {
                    const auto now = Clock::now();
                    const auto gap = static_cast<uint32_t> (
                        std::chrono::duration_cast<std::chrono::milliseconds> (now - lastHeard).count());
                    if (lastHeard != Clock::time_point() && gap > longestGap.load())
                        longestGap.store (gap);
                    lastHeard = now;
                }
                pulled += 512;
            }
        }
    }

    corvane::vodede::VodedeNetClient& client;
    const double sampleRate;
    std::atomic<bool> running { true };
    std::atomic<uint64_t> audible { 0 };
    std::atomic<bool> marker { false };
    std::atomic<uint32_t> longestGap { 0 };
    std::atomic<uint32_t> deepestDepth { 0 };
    std::chrono::steady_clock::time_point lastHeard {};
    std::thread worker;
};

// Thread ids of this process, from /proc.
inline std::set<int> taskIds()
{
    (void) countThreads(); // lets ThreadSanitizer start its own thread first
    std::set<int> ids;
    if (auto* d = opendir ("/proc/self/task"))
    {
        while (auto* e = readdir (d))
            if (e->d_name[0] != '.')
                ids.insert (std::atoi (e->d_name));
        closedir (d);
    }
    return ids;
}

// The one thread started since `before` was taken, or 0.
inline int newTaskSince (const std::set<int>& before)
{
    int found = 0;
    for (int id : taskIds())
        if (before.count (id) == 0)
        {
            if (found != 0)
                return 0;
            found = id;
        }
    return found;
}

// The name the system shows for a thread of this process.
inline std::string taskName (int tid)
{
    std::ifstream in ("/proc/self/task/" + std::to_string (tid) + "/comm");
    std::string name;
    std::getline (in, name);
    return name;
}

// CPU time a thread of this process has used, in ms (the scheduler's count, in ns).
inline double taskCpuMs (int tid)
{
    std::ifstream in ("/proc/self/task/" + std::to_string (tid) + "/schedstat");
    unsigned long long ns = 0;
    in >> ns;
    return static_cast<double> (ns) / 1.0e6;
}

// Time a thread of this process has spent ready to run but not running, in ms: how long the
// machine has held it up (the scheduler's count, in ns).
inline double taskHeldUpMs (int tid)
{
    std::ifstream in ("/proc/self/task/" + std::to_string (tid) + "/schedstat");
    unsigned long long runNs = 0, waitNs = 0;
    in >> runNs >> waitNs;
    return static_cast<double> (waitNs) / 1.0e6;
}
} // namespace vodedetest
