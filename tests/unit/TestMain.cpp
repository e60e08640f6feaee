#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    // Timers and async callbacks need a message manager on this (the message) thread.
    juce::ScopedJuceInitialiser_GUI juce;
    // The desktop's first use runs a child process for the theme query. Made here, before any
    // test opens and closes sockets on other threads, its pipes cannot take over a closed
    // socket's descriptor number, which ThreadSanitizer misreads as a race and can crash on.
    juce::Desktop::getInstance();
    const int result = RUN_ALL_TESTS();
    return result;
}
