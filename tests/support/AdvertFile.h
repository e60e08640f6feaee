#pragma once

#include <juce_core/juce_core.h>

namespace vodedetest
{
// Where the rig's advertisement lies in an application-data folder (on this platform "~/.config").
// Written out here rather than taken from the plug-in, so that tests can check the plug-in's own.
inline juce::File advertFileIn (const juce::File& applicationData)
{
    return applicationData.getChildFile ("Corvane").getChildFile ("vodede-local.json");
}
} // namespace vodedetest
