/*
 * Runs the JUCE message loop in 5 ms turns until a condition holds or a timeout passes, or for a
 * fixed time.
 */
#include "TestSupport.h"

namespace vodedetest
{
bool pumpUntil (const std::function<bool()>& condition, int timeoutMs)
{
    const auto start = juce::Time::getMillisecondCounter();
    while (! condition())
    {
        // Unsigned subtraction survives the counter wrapping; once time is up, the condition is
        // checked one last time so that a late success still counts.
        if (juce::Time::getMillisecondCounter() - start > static_cast<juce::uint32> (timeoutMs))
            return condition();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    return true;
}

void pumpFor (int ms) { juce::MessageManager::getInstance()->runDispatchLoopUntil (ms); }
} // namespace vodedetest
