#include "VodedeBackgroundJobs.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

namespace corvane
{
namespace
{
struct Job
{
    std::thread thread;
    bool done = false;
};

struct Owner
{
    std::mutex lock;
    std::condition_variable changed;
    std::list<Job> jobs;
    int running = 0;

    // Joins the jobs that have finished; their threads are past their last use of the lock and
    // of their entry. One left running at exit has no thread to join any more.
    void reapLocked()
    {
        for (auto it = jobs.begin(); it != jobs.end();)
        {
            if (it->done)
            {
                if (it->thread.joinable())
                    it->thread.join();
                it = jobs.erase (it);
            }
            else
            {
                ++it;
            }
        }
    }

    bool waitForAll (int timeoutMs)
    {
        std::unique_lock<std::mutex> g (lock);
        changed.wait_for (g, std::chrono::milliseconds (timeoutMs), [this] { return running == 0; });
        reapLocked();
        return jobs.empty();
    }

    // At the unload or the process's exit: the host must not hang on jobs stuck after the bound,
    // so they are left running. Their entries, the lock and this owner stay, for them to report
    // into when they end.
    void letGo()
    {
        if (waitForAll (VodedeBackgroundJobs::unloadWaitMs))
            return;

        const std::lock_guard<std::mutex> g (lock);
        for (auto& j : jobs)
            if (! j.done && j.thread.joinable())
                j.thread.detach();
    }
};

// Runs work and swallows whatever it throws; true when it returned.
bool ranThrough (std::function<void()>& work)
{
    try
    {
        if (work)
            work();
        return true;
    }
    catch (...)
    {
        return false;
    }
}

Owner& owner()
{
    // Never freed: a job left running at exit may end after every destructor has run.
    static Owner* const o = new Owner();
    static struct LetGoAtExit
    {
        ~LetGoAtExit() { o->letGo(); }
    } letGoAtExit;
    return *o;
}
} // namespace

bool VodedeBackgroundJobs::start (std::function<void()> job, std::function<void()> failed)
{
    auto& o = owner();
    const std::lock_guard<std::mutex> g (o.lock);
    o.reapLocked();
    if (o.running >= maxRunning)
        return false;

    // Nothing may throw into the host: a thread the system refuses (or memory for its entry)
    // leaves no entry behind and is reported as a job that did not start.
    try
    {
        auto& entry = o.jobs.emplace_back();
        try
        {
            entry.thread = std::thread (
                [&o, &entry, job = std::move (job), failed = std::move (failed)]() mutable
                {
                    const bool ended = ranThrough (job);
                    job = nullptr;
                    if (! ended)
                        (void) ranThrough (failed);
                    failed = nullptr; // what the job captured goes before the owner hears that it is done
                    const std::lock_guard<std::mutex> done (o.lock);
                    entry.done = true;
                    --o.running;
                    o.changed.notify_all();
                });
        }
        catch (const std::exception&)
        {
            o.jobs.pop_back();
            return false;
        }
    }
    catch (const std::exception&)
    {
        return false;
    }

    ++o.running;
    return true;
}

bool VodedeBackgroundJobs::waitForAll (int timeoutMs) { return owner().waitForAll (timeoutMs); }

int VodedeBackgroundJobs::pending()
{
    auto& o = owner();
    const std::lock_guard<std::mutex> g (o.lock);
    return static_cast<int> (o.jobs.size());
}
} // namespace corvane
