#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <juce_core/juce_core.h>

#include "support/TempHome.h"
#include "support/ProcessorTestAccess.h"
#include "support/RigProcess.h"
#include "support/ThreadCount.h"

namespace vodedetest
{
// A name for a shared-memory object that no parallel test run uses.
inline std::string uniqueShmName (const std::string& tag)
{
    static std::atomic<int> counter { 0 };
    return "/vodede-t" + std::to_string (::getpid()) + "-" + std::to_string (++counter) + "-" + tag;
}

// Polls without running the message loop, so the processor's own timer stays quiet.
inline bool waitFor (const std::function<bool()>& condition, int timeoutMs = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return condition();
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    return true;
}
} // namespace vodedetest
