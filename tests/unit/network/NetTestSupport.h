#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "RigUdpServer.h"
#include "net/VodedeNetClient.h"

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
                if (depth == 0 || depth > 6 * target)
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
    std::chrono::steady_clock::time_point lastHeard {};
    std::thread worker;
};
} // namespace vodedetest
