/*
 * Parses host timing texts and plays the plug-in on three threads. An audio thread sleeps until
 * each block's moment from the timing, then calls processBlock. A canary thread measures how late
 * ordinary 1 ms sleeps wake. The calling thread pumps the message loop until the audio thread sets
 * done, which also stops the canary. run is written only by the audio thread and read after the
 * joins.
 */
#include "HostPacing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

namespace vodedehost
{
namespace
{
using Clock = std::chrono::steady_clock;
using Timing = vodedetest::HostTiming;

double msSince (Clock::time_point t) { return std::chrono::duration<double, std::milli> (Clock::now() - t).count(); }

// "A-B" or "A" as two positive numbers, low to high.
bool parseRange (const juce::String& text, double& low, double& high)
{
    // "2-5" gives 2 and 5, and "3" gives 3 and 3; "5-2" or a zero low end fails.
    low = text.upToFirstOccurrenceOf ("-", false, false).getDoubleValue();
    high = text.contains ("-") ? text.fromFirstOccurrenceOf ("-", false, false).getDoubleValue() : low;
    return low > 0.0 && high >= low;
}
} // namespace

std::optional<Timing::Pattern> parseHostTiming (const juce::String& text)
{
    // For "late:256/2-8": kind is late, args 256/2-8, first 256 and second 2-8, giving blocks of
    // 256 now and then 2 to 8 ms late, passed on in seconds. Without a slash, second is empty.
    const auto kind = text.upToFirstOccurrenceOf (":", false, false);
    const auto args = text.fromFirstOccurrenceOf (":", false, false);
    const auto first = args.upToFirstOccurrenceOf ("/", false, false);
    const auto second = args.fromFirstOccurrenceOf ("/", false, false);
    const int block = first.getIntValue();
    double low = 0.0, high = 0.0;

    if (kind == "even" && block > 0)
        return Timing::even (block);
    // "burst:4x128" gives 4 blocks of 128; an optional /P must then equal 512.
    if (kind == "burst" && first.contains ("x"))
    {
        const int count = first.upToFirstOccurrenceOf ("x", false, false).getIntValue();
        const int size = first.fromFirstOccurrenceOf ("x", false, false).getIntValue();
        if (count > 0 && size > 0 && (second.isEmpty() || second.getIntValue() == count * size))
            return Timing::bursts (count, size);
    }
    if (kind == "split" && block > 0 && second.getIntValue() > 0)
        return Timing::splitPeriod (block, second.getIntValue());
    if (kind == "random" && parseRange (args, low, high))
        return Timing::randomSizes ((int) low, (int) high);
    if (kind == "late" && block > 0 && parseRange (second, low, high))
        return Timing::lateBlocks (block, low * 1.0e-3, high * 1.0e-3);
    if (kind == "render-ahead" && block > 0 && second.getDoubleValue() > 0.0)
        return Timing::renderAhead (block, second.getDoubleValue() * 1.0e-3);
    return std::nullopt;
}

PacedRun renderPaced (juce::AudioPluginInstance& plugin, Timing& timing, double rate, double seconds,
                      const std::function<void()>& watch)
{
    PacedRun run;
    const int channels = juce::jmax (plugin.getTotalNumOutputChannels(), plugin.getTotalNumInputChannels());
    const int total = (int) (seconds * rate);
    // Room for one largest block past the end, since the last block may overshoot total; the
    // excess is cut after the run.
    run.out.setSize (plugin.getTotalNumOutputChannels(), total + timing.maxBlock());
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
                // Only this thread stores machineLate, so the load and store keep a running
                // maximum.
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
            // The result is not checked, so where the system refuses real-time scheduling the
            // thread keeps its normal priority.
            pthread_setschedparam (pthread_self(), SCHED_FIFO, &priority);

            // Sized for the largest block, so the setSize below, asked to avoid reallocating, only
            // shrinks or regrows within that space.
            juce::AudioBuffer<float> buffer (channels, timing.maxBlock());
            juce::MidiBuffer midi;
            // The 20 ms lead gives the thread time to start, so the first block is not already
            // late.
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
    // Meanwhile the message loop runs on the calling thread, so the plug-in's timers keep firing
    // during the render.
    while (! done.load())
        mm.runDispatchLoopUntil (5);
    audio.join();
    canary.join();
    // Cuts the overshoot while keeping the content.
    run.out.setSize (run.out.getNumChannels(), total, true);
    run.machineLateMs = machineLate.load();
    return run;
}
} // namespace vodedehost
