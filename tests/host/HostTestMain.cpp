/*
 * Initialises Google Test, then vodedehost::prepareDisplay, then JUCE's GUI for the whole run.
 */
#include <gtest/gtest.h>

#include "HostKit.h"

int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    vodedehost::prepareDisplay();
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
