#include "HostPacing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

namespace vodedehost
{
namespace
{
using Clock = std::chrono::steady_clock;

double msSince (Clock::time_point t) { return std::chrono::duration<double, std::milli> (Clock::now() - t).count(); }

// "A-B" or "A" into two numbers; false when the text holds none.
bool parseRange (const juce::String& text, double& low, double& high)
{
    low = text.upToFirstOccurrenceOf ("-", false, false).getDoubleValue();
    high = text.contains ("-") ? text.fromFirstOccurrenceOf ("-", false, false).getDoubleValue() : low;
    return low > 0.0 && high >= low;
}
} // namespace

HostTiming parseHostTiming (const juce::String& text, double rate, juce::String& error)
{
    HostTiming t;
    const auto kind = text.upToFirstOccurrenceOf (":", false, false);
    const auto args = text.fromFirstOccurrenceOf (":", false, false);
    const auto rng = std::make_shared<std::mt19937> (7u);
    const auto uniform = [rng] (double a, double b) { return std::uniform_real_distribution<double> (a, b) (*rng); };
    const auto block = args.upToFirstOccurrenceOf ("/", false, false).getIntValue();
    double low = 0.0, high = 0.0;
    const bool ranged = parseRange (args.fromFirstOccurrenceOf ("/", false, false), low, high);

    if (kind == "even" && block > 0)
    {
        t.largestBlock = block;
        t.next = [block, rate, k = int64_t { 0 }]() mutable {
            return TimedBlock { block, (double) (k++ * block) / rate };
        };
    }
    else if (kind == "burst" && args.contains ("x"))
    {
        const int count = args.upToFirstOccurrenceOf ("x", false, false).getIntValue();
        const int size = args.fromFirstOccurrenceOf ("x", false, false).getIntValue();
        const int period = args.fromFirstOccurrenceOf ("/", false, false).getIntValue();
        if (count > 0 && size > 0 && period >= count * size)
        {
            t.largestBlock = size;
            t.next = [=, k = int64_t { 0 }]() mutable {
                return TimedBlock { size, (double) (k++ / count) * period / rate };
            };
        }
    }
    else if (kind == "split" && ranged && (int) low > 0)
    {
        const int period = block, pieces = (int) low;
        t.largestBlock = period;
        t.next = [=, sizes = std::vector<int>(), periods = int64_t { 0 }]() mutable
        {
            if (sizes.empty())
            {
                std::vector<int> cuts { 0, period };
                for (int i = 1; i < pieces; ++i)
                    cuts.push_back ((int) uniform (1.0, (double) period));
                std::sort (cuts.begin(), cuts.end());
                for (size_t i = cuts.size() - 1; i > 0; --i)
                    if (cuts[i] > cuts[i - 1])
                        sizes.push_back (cuts[i] - cuts[i - 1]);
                ++periods;
            }
            const TimedBlock b { sizes.back(), (double) ((periods - 1) * period) / rate };
            sizes.pop_back();
            return b;
        };
    }
    else if (kind == "random" && parseRange (args, low, high))
    {
        t.largestBlock = (int) high;
        t.next = [=, done = int64_t { 0 }]() mutable
        {
            const auto size = (int) uniform (low, high + 1.0);
            const TimedBlock b { size, (double) done / rate };
            done += size;
            return b;
        };
    }
    else if (kind == "late" && block > 0 && ranged)
    {
        t.largestBlock = block;
        t.next = [=, k = int64_t { 0 }, nextLate = 1.0]() mutable
        {
            TimedBlock b { block, (double) (k++ * block) / rate };
            if (b.start >= nextLate)
            {
                b.start += uniform (low, high) * 1.0e-3;
                nextLate += uniform (1.0, 3.0);
            }
            return b;
        };
    }
    else if (kind == "render-ahead" && block > 0 && ranged)
    {
        t.largestBlock = block;
        t.next = [=, k = int64_t { 0 }, batch = 0, wake = 0.0]() mutable
        {
            const double due = (double) (k++ * block) / rate;
            if (batch == 0)
            {
                wake = std::max (wake, due - uniform (low, high) * 1.0e-3);
                batch = (int) uniform (1.0, 5.0);
            }
            --batch;
            return TimedBlock { block, std::max (wake, 0.0) };
        };
    }

    if (! t.next)
        error = "unknown timing: " + text;
    return t;
}

PacedRun renderPaced (juce::AudioPluginInstance& plugin, HostTiming& timing, double rate, double seconds,
                      const std::function<void()>& watch)
{
    PacedRun run;
    const int channels = juce::jmax (plugin.getTotalNumOutputChannels(), plugin.getTotalNumInputChannels());
    const int total = (int) (seconds * rate);
    run.out.setSize (plugin.getTotalNumOutputChannels(), total + timing.largestBlock);
    run.out.clear();

    std::atomic<bool> done { false };
    std::atomic<double> machineLate { 0.0 };
    std::thread canary (
        [&]
        {
            while (! done.load())
            {
                const auto before = Clock::now();
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
                machineLate.store (std::max (machineLate.load(), msSince (before) - 1.0));
                if (watch)
                    watch();
            }
        });

    std::thread audio (
        [&]
        {
            // DAWs run their audio threads at a real-time priority where the system allows it.
            sched_param priority {};
            priority.sched_priority = 10;
            pthread_setschedparam (pthread_self(), SCHED_FIFO, &priority);

            juce::AudioBuffer<float> buffer (channels, timing.largestBlock);
            juce::MidiBuffer midi;
            const auto start = Clock::now() + std::chrono::milliseconds (20);
            auto previousEnd = start;
            for (int written = 0; written < total; ++run.blocks)
            {
                const auto b = timing.next();
                const auto due =
                    start + std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (b.start));
                std::this_thread::sleep_until (due);
                // A block due while the one before still ran starts as soon as that one ends.
                run.hostLateMs = std::max (run.hostLateMs, msSince (std::max (due, previousEnd)));
                buffer.setSize (channels, b.frames, false, false, true);
                plugin.processBlock (buffer, midi);
                for (int c = 0; c < run.out.getNumChannels(); ++c)
                    run.out.copyFrom (c, written, buffer, c, 0, b.frames);
                written += b.frames;
                previousEnd = Clock::now();
            }
            done.store (true);
        });

    auto& mm = *juce::MessageManager::getInstance();
    while (! done.load())
        mm.runDispatchLoopUntil (5);
    audio.join();
    canary.join();
    run.out.setSize (run.out.getNumChannels(), total, true);
    run.machineLateMs = machineLate.load();
    return run;
}
} // namespace vodedehost
