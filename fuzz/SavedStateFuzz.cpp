// Restores any bytes as a saved state, as a host does when it opens a project, then saves and
// renders one block: a damaged or crafted project must neither crash nor stall the host, and
// whatever it restores must save and play.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "plugin/VodedePluginProcessor.h"

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // No credential store here: the store is skipped at once without a session bus, rather than
    // waited for on every input.
    unsetenv ("DBUS_SESSION_BUS_ADDRESS");
    setenv ("XDG_RUNTIME_DIR", "/nonexistent-vodede-fuzz", 1);
    // This thread is the message thread: a restore applies here, as in a host.
    juce::MessageManager::getInstance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size > static_cast<size_t> (INT32_MAX))
        return 0;

    corvane::vodede::VodedePluginProcessor processor;
    processor.setStateInformation (data, static_cast<int> (size));

    juce::MemoryBlock saved;
    processor.getStateInformation (saved);
    if (saved.getSize() == 0)
        __builtin_trap();

    processor.prepareToPlay (48000.0, 256);
    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);
    return 0;
}
