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
// finished jobs as new ones start. At the library's unload or the process's exit it waits for the
// rest within a bound and then leaves them running; what a job left so may still reach is never
// freed.
struct VodedeBackgroundJobs
{
    // Starts job on a new thread. Never waits for other jobs. False, with nothing started and
    // the job dropped, when maxRunning jobs are running already or no thread can be created: the
    // caller counts that as work that failed.
    //
    // Nothing a job throws leaves its thread, where it would end the host: own code throws
    // nothing, but allocation or a library the job calls may. The job is then dropped and failed,
    // when given, runs in its place on the same thread: it puts the job's failure where the job's
    // result would have gone and releases whoever waits for it. What failed throws is dropped too.
    [[nodiscard]] static bool start (std::function<void()> job, std::function<void()> failed = nullptr);

    // Waits up to timeoutMs for every job to end and joins them; true when none is left.
    static bool waitForAll (int timeoutMs);

    // Jobs started and not yet joined.
    static int pending();

    // Jobs running at once in the whole process. Callers keep one lookup per name and one
    // discovery run per instance in flight, so this is reached only by very many instances or
    // by a stuck daemon that a caller did not bound; each job holds a thread and its stack.
    static constexpr int maxRunning = 128;

    // How long the library's unload, or the process's exit, waits for jobs that are still
    // running. A lookup or daemon call that is stuck longer is left to finish unobserved.
    static constexpr int unloadWaitMs = 2000;
};
} // namespace corvane
