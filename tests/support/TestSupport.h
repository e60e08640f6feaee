#pragma once

#include <functional>

#include <juce_events/juce_events.h>

#include "ThreadCount.h"

namespace vodedetest
{
// Runs the message loop until the condition holds or the time is up; true when it held.
// Bounds are generous: this waits for things to happen, it does not time them.
bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = 10000);

// Runs the message loop for a while, to let timers tick.
void pumpFor (int ms);
} // namespace vodedetest
