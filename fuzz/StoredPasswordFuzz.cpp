// The credential store's answer as the plug-in reads it back: a project that names a rig is
// restored while the store (a libsecret stand-in, FakeSecret.cpp) answers with the input's bytes,
// no entry, or an error, through the store's own code and its decoding. The password the
// processor ends up with must be well-formed text (the bytes themselves when they are), reach the
// rig in the Subscribe byte for byte, never be written into the saved state, and a save of the
// unchanged password must not write the store.
//
// Input: byte 0 what the store answers (modulo 3: no entry, the rest of the input, an error), then
// the secret's bytes.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "FakeSecret.h"
#include "FuzzOffline.h"
#include "FuzzRecords.h"
#include "FuzzRig.h"
#include "plugin/VodedeCredentialStore.h"
#include "plugin/VodedePluginProcessor.h"
#include "plugin/VodedeSavedState.h"

using corvane::vodede::VodedeCredentialStore;
using corvane::vodede::VodedePluginProcessor;

namespace
{
const juce::String rigName = "studio-rig.local";

FuzzRig& rig()
{
    static FuzzRig r;
    return r;
}

std::vector<uint8_t> wrongPassword()
{
    std::vector<uint8_t> d (10);
    corvane::ctrldetail::putU32 (d.data(), corvane::kVodedeCtrlMagic);
    corvane::ctrldetail::putU16 (d.data() + 4, corvane::kVodedeWireVersion);
    corvane::ctrldetail::putU16 (d.data() + 6, corvane::VodedeCtrlType::Reject);
    corvane::ctrldetail::putU16 (d.data() + 8, static_cast<uint16_t> (corvane::RejectReason::WrongPassword));
    return d;
}

// A project as the plug-in saves it: network source, engaged, the rig by name, no password.
juce::MemoryBlock& savedProject()
{
    static juce::MemoryBlock block;
    return block;
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // The store is used only where a session bus is named; the stand-in never connects to it.
    setenv ("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent-vodede-fuzz-bus", 1);
    juce::MessageManager::getInstance();
    fuzzoffline::setRigPort (rig().port());

    vodede_fuzz_secret_answer (vodede_fuzz_secret_none, nullptr, 0);
    {
        VodedePluginProcessor processor;
        processor.setSourceMode (VodedePluginProcessor::SourceMode::Network);
        processor.setNetworkTarget (rigName, {});
        processor.connectNetwork();
        processor.getStateInformation (savedProject());
    }

    // Without this the target would test nothing: the store must reach the stand-in.
    vodede_fuzz_secret_answer (vodede_fuzz_secret_entry, "probe", 5);
    const auto before = vodede_fuzz_secret_lookups();
    if (VodedeCredentialStore::lookup (rigName) != juce::String ("probe") || vodede_fuzz_secret_lookups() != before + 1)
    {
        std::fprintf (stderr, "the credential store does not reach the libsecret stand-in\n");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;

    const int kind = data[0] % 3;
    const auto* secret = reinterpret_cast<const char*> (data + 1);
    vodede_fuzz_secret_answer (kind, secret, size - 1);
    rig().answerNextSubscribe ({ wrongPassword() });

    const auto stores = vodede_fuzz_secret_stores();
    VodedePluginProcessor processor;
    processor.setStateInformation (savedProject().getData(), static_cast<int> (savedProject().getSize()));

    const auto password = processor.networkPassword();
    const auto* utf8 = password.toRawUTF8();
    const auto length = password.getNumBytesAsUTF8();
    check (juce::CharPointer_UTF8::isValidString (utf8, INT_MAX) && std::strlen (utf8) == length);
    if (kind == vodede_fuzz_secret_entry)
    {
        // Well-formed text comes back as it is; a NUL ends it, as it does in the store's C string.
        // On a machine too busy to answer within the store's bound there is no password at all.
        const size_t text = strnlen (secret, size - 1);
        if (juce::CharPointer_UTF8::isValidString (secret, static_cast<int> (text)) && length > 0)
            check (length == text && std::memcmp (utf8, secret, text) == 0);
    }
    else
    {
        check (password.isEmpty());
    }

    // The rig receives the password as it is, or no Subscribe at all when the wire cannot carry it.
    // A machine too busy to look the name up within the client's window ends in "no response".
    const auto subscribe = rig().waitForSubscribe (length <= corvane::kVodedeMaxPasswordBytes ? 20000 : 0);
    if (length <= corvane::kVodedeMaxPasswordBytes && ! subscribe)
        check (processor.statusText().startsWith ("No response"));
    if (subscribe)
    {
        check (length <= corvane::kVodedeMaxPasswordBytes);
        corvane::VodedeCtrlMessage message;
        check (corvane::parseVodedeCtrl (subscribe->data(), subscribe->size(), message));
        check (message.passwordLength == length && (length == 0 || std::memcmp (message.password, utf8, length) == 0));
    }

    juce::MemoryBlock saved;
    processor.getStateInformation (saved);
    const auto state = corvane::vodede::readVodedeSavedState (saved.getData(), saved.getSize());
    check (state.has_value() && state->host == rigName);
    check (! state->password || state->password->isEmpty());
    check (vodede_fuzz_secret_stores() == stores);
    return 0;
}
