#pragma once

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include <juce_core/juce_core.h>

#include "RigUdpServer.h"
#include "plugin/VodedeCredentialStore.h"
#include "plugin/VodedePluginProcessor.h"
#include "support/TempHome.h"
#include "support/TestSupport.h"

namespace corvane::vodede
{
// The tests' hold on the credential store's calls.
struct VodedeCredentialStoreTestAccess
{
    static void setCallGate (std::function<void()> gate) { VodedeCredentialStore::setCallGate (std::move (gate)); }
};
} // namespace corvane::vodede

namespace vodedetest
{
// A private session bus with an unlocked keyring for this test process, so the credential store
// is the real Secret Service. Stopped when the object goes.
class TestKeyring;

// The one keyring of this test process, started on first use and stopped when the tests end. The
// credential store's connection outlives any one suite, so every suite shares it, whether the
// tests run one per process or all in one.
TestKeyring& sharedKeyring();

class TestKeyring
{
public:
    TestKeyring()
    {
        dir = juce::File::createTempFile ("keyring");
        dir.createDirectory();
        const auto address = run ("keyring-up.sh");
        if (address.startsWith ("unix:"))
        {
            ::setenv ("DBUS_SESSION_BUS_ADDRESS", address.toRawUTF8(), 1);
            up = true;
        }
    }

    ~TestKeyring()
    {
        run ("keyring-down.sh");
        dir.deleteRecursively();
    }

    bool isUp() const { return up; }
    pid_t daemonPid() const { return (pid_t) dir.getChildFile ("keyring.pid").loadFileAsString().trim().getIntValue(); }
    pid_t busPid() const { return (pid_t) dir.getChildFile ("dbus.pid").loadFileAsString().trim().getIntValue(); }

private:
    juce::String run (const char* script) const
    {
        juce::ChildProcess p;
        if (! p.start (juce::String (VODEDE_SOURCE_DIR) + "/scripts/" + script + " " + dir.getFullPathName()))
            return {};
        const auto out = p.readAllProcessOutput().trim();
        p.waitForProcessToFinish (10000);
        return p.getExitCode() == 0 ? out : juce::String();
    }

    juce::File dir;
    bool up = false;
};

// The store answers within its bound only while the machine is not too busy. A test that needs
// an entry in place, or an answer from the store, tries again for a while.
inline bool storeSoon (const juce::String& account, const juce::String& secret)
{
    for (int i = 0; i < 40; ++i)
        if (corvane::vodede::VodedeCredentialStore::store (account, secret))
            return true;
    return false;
}

inline std::optional<juce::String> lookupSoon (const juce::String& account)
{
    for (int i = 0; i < 40; ++i)
        if (auto found = corvane::vodede::VodedeCredentialStore::lookup (account))
            return found;
    return std::nullopt;
}

inline bool statusBecomes (const corvane::vodede::VodedePluginProcessor& p, const juce::String& text,
                           int timeoutMs = 15000)
{
    return pumpUntil ([&] { return p.statusText() == text; }, timeoutMs);
}

// A rig's UDP end on a loopback address of this test's own, on the rig port.
inline std::unique_ptr<vodederig::RigUdpServer> startUdpRig (vodederig::UdpRigOptions options = {})
{
    auto rig = std::make_unique<vodederig::RigUdpServer> (options);
    if (! rig->startOnOwnLoopback())
        return nullptr;
    return rig;
}
} // namespace vodedetest
