#include "unit/control/ControlSupport.h"

#include <gtest/gtest.h>

namespace vodedetest
{
namespace
{
std::unique_ptr<TestKeyring>& keyringSlot()
{
    static std::unique_ptr<TestKeyring> keyring;
    return keyring;
}

// Stops the keyring after the last test, while JUCE is still up to run the script.
struct KeyringEnvironment : testing::Environment
{
    void TearDown() override { keyringSlot().reset(); }
};

[[maybe_unused]] const auto* const registered = testing::AddGlobalTestEnvironment (new KeyringEnvironment);
} // namespace

TestKeyring& sharedKeyring()
{
    auto& slot = keyringSlot();
    if (slot == nullptr)
        slot = std::make_unique<TestKeyring>();
    return *slot;
}
} // namespace vodedetest
