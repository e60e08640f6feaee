#include "VodedeBackgroundJobs.h"

#include <chrono>
#include <condition_variable>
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

    // Joins the jobs that have finished; their threads are past their last use of the lock.
    void reapLocked()
    {
        for (auto it = jobs.begin(); it != jobs.end();)
        {
            if (it->done)
            {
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
        changed.wait_for (g, std::chrono::milliseconds (timeoutMs),
                          [this]
                          {
                              for (auto& j : jobs)
                                  if (! j.done)
                                      return false;
                              return true;
                          });
        reapLocked();
        return jobs.empty();
    }

    ~Owner()
    {
        if (waitForAll (VodedeBackgroundJobs::unloadWaitMs))
            return;
        // Still stuck after the bound: the host must not hang on unload for them.
        std::lock_guard<std::mutex> g (lock);
        for (auto& j : jobs)
            j.thread.detach();
        jobs.clear();
    }
};

// Built on first use and destroyed when the library is unloaded or the process ends.
Owner& owner()
{
    static Owner o;
    return o;
}
} // namespace

void VodedeBackgroundJobs::start (std::function<void()> job)
{
    auto& o = owner();
    std::lock_guard<std::mutex> g (o.lock);
    o.reapLocked();
    auto& entry = o.jobs.emplace_back();
    entry.thread = std::thread (
        [&o, &entry, job = std::move (job)]() mutable
        {
            job();
            job = nullptr; // what the job captured goes before the owner hears that it is done
            std::lock_guard<std::mutex> done (o.lock);
            entry.done = true;
            o.changed.notify_all();
        });
}

bool VodedeBackgroundJobs::waitForAll (int timeoutMs) { return owner().waitForAll (timeoutMs); }

int VodedeBackgroundJobs::pending()
{
    auto& o = owner();
    std::lock_guard<std::mutex> g (o.lock);
    return static_cast<int> (o.jobs.size());
}
} // namespace corvane
