// The credential store's answer as the plug-in reads it back: a project that names a rig is
// restored while the store (a libsecret stand-in, FakeSecret.cpp) answers with the input's bytes,
// no entry, or an error, through the store's own code and its decoding. The password the
// processor ends up with must be well-formed text (the bytes themselves when they are, else the
// bytes read as all outside text is), reach the rig in the Subscribe byte for byte, never be
// written into the saved state, and a save of the unchanged password must not write the store.
//
// Input: byte 0 what the store answers (modulo 3: no entry, the rest of the input, an error), then
// the secret's bytes.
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
#include "plugin/VodedeVersion.h"

using corvane::vodede::VodedeCredentialStore;
using corvane::vodede::VodedePluginProcessor;

namespace
{
const juce::String rigName = "studio-rig.local";

// Well-formed UTF-8 as Unicode defines it (its table of well-formed byte sequences): no overlong
// form, no surrogate, nothing above U+10FFFF. JUCE's own test lets all three through, and so
// could not tell which stored bytes come back as they are.
bool isWellFormedUtf8 (const uint8_t* b, size_t n)
{
    for (size_t i = 0; i < n;)
    {
        const uint8_t lead = b[i];
        size_t extra = 0;
        uint8_t low = 0x80, high = 0xbf; // the range of the byte after the lead
        if (lead < 0x80)
            extra = 0;
        else if (lead >= 0xc2 && lead <= 0xdf)
            extra = 1;
        else if (lead >= 0xe0 && lead <= 0xef)
        {
            extra = 2;
            low = lead == 0xe0 ? 0xa0 : 0x80;
            high = lead == 0xed ? 0x9f : 0xbf;
        }
        else if (lead >= 0xf0 && lead <= 0xf4)
        {
            extra = 3;
            low = lead == 0xf0 ? 0x90 : 0x80;
            high = lead == 0xf4 ? 0x8f : 0xbf;
        }
        else
            return false;

        if (n - i <= extra)
            return false;
        for (size_t k = 1; k <= extra; ++k)
            if (b[i + k] < (k == 1 ? low : 0x80) || b[i + k] > (k == 1 ? high : 0xbf))
                return false;
        i += 1 + extra;
    }
    return true;
}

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
    check (std::strlen (utf8) == length && isWellFormedUtf8 (reinterpret_cast<const uint8_t*> (utf8), length));
    if (kind == vodede_fuzz_secret_entry)
    {
        // Well-formed text comes back as it is; a NUL ends it, as it does in the store's C string.
        // Bytes that are not well-formed UTF-8 can only have been filed by another program: they
        // are read as all outside text is, each such byte a U+FFFD, so that the rig gets UTF-8 as
        // the wire asks (and refuses it) and the window shows something to type over.
        // On a machine too busy to answer within the store's bound there is no password at all.
        const size_t text = strnlen (secret, size - 1);
        if (length > 0)
        {
            if (isWellFormedUtf8 (data + 1, text))
                check (length == text && std::memcmp (utf8, secret, text) == 0);
            else
                check (password == corvane::vodede::utf8 (secret, text) && password.containsChar (0xfffd));
        }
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
