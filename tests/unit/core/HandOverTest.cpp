#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "plugin/VodedeHandOver.h"

using corvane::VodedeHandOver;

namespace
{
// The two flags as a source's owner keeps them.
struct Flags
{
    std::atomic<bool> ready { false };
    std::atomic<bool> busy { false };
    const VodedeHandOver handOver { ready, busy };
};

// Plain memory, as a mapped ring is: the control side marks it retired once retire lets it go.
struct Source
{
    explicit Source (int g) : generation (g) {}
    int generation; // -1 once retired
};

// A thread that is asked to stop and joined when the test leaves, also through a failed assertion.
class StoppedOnExit
{
public:
    explicit StoppedOnExit (std::function<void (const std::atomic<bool>&)> body)
        : thread ([this, body = std::move (body)] { body (stopping); })
    {
    }

    ~StoppedOnExit() { stop(); }

    void stop()
    {
        stopping = true;
        if (thread.joinable())
            thread.join();
    }

private:
    std::atomic<bool> stopping { false };
    std::thread thread;
};

bool waitFor (const std::function<bool()>& condition)
{
    for (int i = 0; i < 10000 && ! condition(); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    return condition();
}
} // namespace

// An audio thread reads through brackets without pause while the control side retires the
// source and puts a new one in its place, over and over. Retired sources are only marked, never
// freed, so a read that reached one after its retire shows as a marked generation in any build.
TEST (HandOver, NothingIsReadOnceRetireLetsTheSourceGo)
{
    Flags f;
    std::vector<std::unique_ptr<Source>> sources;
    sources.push_back (std::make_unique<Source> (0));
    std::atomic<Source*> current { sources.back().get() };
    f.ready.store (true, std::memory_order_seq_cst);

    std::atomic<int> lastSeen { -1 };
    std::atomic<int> retiredReads { 0 };
    StoppedOnExit audio (
        [&] (const std::atomic<bool>& stop)
        {
            while (! stop.load (std::memory_order_relaxed))
            {
                bool refused = false;
                {
                    const VodedeHandOver::Bracket bracket (f.handOver);
                    refused = ! bracket;
                    if (bracket)
                    {
                        // One access looks at the source many times, as a block copy does.
                        const auto* source = current.load (std::memory_order_acquire);
                        for (int i = 0; i < 64; ++i)
                            if (source->generation < 0)
                                ++retiredReads;
                        lastSeen.store (source->generation, std::memory_order_relaxed);
                    }
                }
                if (refused)
                    std::this_thread::yield();
            }
        });

    for (int g = 1; g <= 1000; ++g)
    {
        // The reader is in this source before it goes, so retire meets it mid-access.
        ASSERT_TRUE (waitFor ([&] { return lastSeen.load (std::memory_order_relaxed) == g - 1; })) << g;

        // A reader held past the bound (preempted on a loaded machine) keeps the source; it
        // goes at a later try, as the processor's timer does it.
        bool retired = f.handOver.retire();
        for (int tries = 1; ! retired && tries < 50; ++tries)
            retired = f.handOver.retire();
        ASSERT_TRUE (retired) << g;

        current.load()->generation = -1;
        sources.push_back (std::make_unique<Source> (g));
        current.store (sources.back().get(), std::memory_order_release);
        f.ready.store (true, std::memory_order_seq_cst);
    }

    audio.stop();
    EXPECT_EQ (retiredReads.load(), 0);
}

// An access under way holds retire up to the bound and no longer; one that ends within the
// bound lets retire finish. Either way ready is clear after it, so no new access starts.
TEST (HandOver, RetireWaitsForAnAccessUnderWayOnlyUpToTheBound)
{
    {
        Flags f;
        f.ready = true;
        auto held = std::make_unique<VodedeHandOver::Bracket> (f.handOver);
        ASSERT_TRUE (*held);

        auto retiring = std::async (std::launch::async, [&] { return f.handOver.retire(); });
        ASSERT_EQ (retiring.wait_for (std::chrono::seconds (10)), std::future_status::ready);
        EXPECT_FALSE (retiring.get());
        EXPECT_FALSE (f.ready.load());
        EXPECT_TRUE (f.busy.load());

        held.reset();
        EXPECT_FALSE (f.busy.load());
        {
            const VodedeHandOver::Bracket refused (f.handOver);
            EXPECT_FALSE (refused);
        }
        EXPECT_FALSE (f.busy.load());
        EXPECT_TRUE (f.handOver.retire());
    }

    {
        Flags f;
        f.ready = true;
        std::atomic<bool> inside { false };
        std::thread audio (
            [&]
            {
                const VodedeHandOver::Bracket bracket (f.handOver);
                inside = static_cast<bool> (bracket);
                // Ends its access only once the control side has begun the hand-over.
                while (f.ready.load())
                    std::this_thread::yield();
            });
        EXPECT_TRUE (waitFor ([&] { return inside.load(); }));
        EXPECT_TRUE (f.handOver.retire());
        audio.join();
    }
}
