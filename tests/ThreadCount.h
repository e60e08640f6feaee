#pragma once

#include <thread>

#include <dirent.h>

namespace vodedetest
{
// Number of threads of this process, from /proc.
inline int countThreads()
{
    // ThreadSanitizer starts a thread of its own with the first thread a process creates; let
    // that happen before the first count, so counts compare the same way with and without it.
    static const bool settled = []
    {
        std::thread ([] {}).join();
        return true;
    }();
    (void) settled;

    int count = 0;
    if (auto* d = opendir ("/proc/self/task"))
    {
        while (auto* e = readdir (d))
            if (e->d_name[0] != '.')
                ++count;
        closedir (d);
    }
    return count;
}
} // namespace vodedetest
