#pragma once

#include <thread>

#include <dirent.h>

namespace vodedetest
{
// Entries of a folder, without "." and "..".
inline int countFolderEntries (const char* folder)
{
    int count = 0;
    if (auto* d = opendir (folder))
    {
        while (auto* e = readdir (d))
            if (e->d_name[0] != '.')
                ++count;
        closedir (d);
    }
    return count;
}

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

    return countFolderEntries ("/proc/self/task");
}

// Number of open descriptors of this process, from /proc.
inline int countDescriptors()
{
    return countFolderEntries ("/proc/self/fd") - 1; // the listing's own
}
} // namespace vodedetest
