#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "support/ThreadCount.h"
#include "plugin/VodedeBackgroundJobs.h"

using corvane::VodedeBackgroundJobs;

namespace
{
// A job that blocks until released, as a lookup stuck in a frozen resolver would.
struct Gate
{
    std::atomic<bool> open { false };
    std::atomic<bool> entered { false };
};

void waitUntil (const std::atomic<bool>& flag)
{
    for (int i = 0; i < 10000 && ! flag.load(); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
}
} // namespace

TEST (BackgroundJobs, StartDoesNotWaitAndTheOwnerJoinsOnceTheJobEnds)
{
    ASSERT_TRUE (VodedeBackgroundJobs::waitForAll (10000));
    const int threadsBefore = vodedetest::countThreads();

    auto gate = std::make_shared<Gate>();
    VodedeBackgroundJobs::start (
        [gate]
        {
            gate->entered = true;
            while (! gate->open.load())
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
        });
    waitUntil (gate->entered);
    ASSERT_TRUE (gate->entered.load());

    // The stuck job holds its thread; a bounded wait gives up instead of hanging.
    EXPECT_FALSE (VodedeBackgroundJobs::waitForAll (20));
    EXPECT_EQ (VodedeBackgroundJobs::pending(), 1);

    gate->open = true;
    EXPECT_TRUE (VodedeBackgroundJobs::waitForAll (10000));
    EXPECT_EQ (VodedeBackgroundJobs::pending(), 0);
    EXPECT_EQ (vodedetest::countThreads(), threadsBefore);
    // The job's captures are released before it counts as done.
    EXPECT_EQ (gate.use_count(), 1);
}

TEST (BackgroundJobs, FinishedJobsAreJoinedAsNewOnesStart)
{
    ASSERT_TRUE (VodedeBackgroundJobs::waitForAll (10000));
    const int threadsBefore = vodedetest::countThreads();

    for (int i = 0; i < 300; ++i)
    {
        auto token = std::make_shared<int> (0);
        VodedeBackgroundJobs::start ([token] {});
        // The job lets go of its captures just before it reports done.
        for (int w = 0; w < 10000 && token.use_count() > 1; ++w)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    // Without reaping all 300 would still be held; a few may not have reported yet on a slow or
    // instrumented run.
    EXPECT_LE (VodedeBackgroundJobs::pending(), 20);
    EXPECT_LE (vodedetest::countThreads(), threadsBefore + 20);
    EXPECT_TRUE (VodedeBackgroundJobs::waitForAll (10000));
}
