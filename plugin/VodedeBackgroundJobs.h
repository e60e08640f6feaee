#pragma once

#include <functional>

namespace corvane
{
// Work that may outlive the instance that started it: a name lookup, or a call into a daemon
// that can stall for seconds. The control side hands such work over here instead of waiting for
// it, so that no control operation or destructor blocks the host's window.
//
// Each job runs on a thread of its own and must own everything it touches (share state with the
// instance through std::shared_ptr, never through a pointer to it). One process-wide owner joins
// finished jobs as new ones start, and the library's unload waits for the rest within a bound,
// so a thread left behind by a closed instance does not run our code after the host unloads it.
struct VodedeBackgroundJobs
{
    // Starts job on a new thread. Never waits for other jobs.
    static void start (std::function<void()> job);

    // Waits up to timeoutMs for every job to end and joins them; true when none is left.
    static bool waitForAll (int timeoutMs);

    // Jobs started and not yet joined.
    static int pending();

    // How long the library's unload waits for jobs that are still running. A lookup or daemon
    // call that is stuck longer is left to finish unobserved.
    static constexpr int unloadWaitMs = 2000;
};
} // namespace corvane
