// The saved state as a DAW keeps it: the bundle's own component state, the wrapper's private data
// behind the plug-in's block, restored and saved again through the VST3 interfaces.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivstunits.h>
#include <public.sdk/source/common/memorystream.h>

#include "HostKit.h"
#include "support/Sanitizers.h"

namespace
{
std::unique_ptr<juce::AudioPluginInstance> load()
{
    juce::String error;
    auto p = vodedehost::loadPlugin (vodedehost::bundlePath(), 48000.0, 512, error);
    EXPECT_NE (p, nullptr) << error;
    return p;
}

// JUCE's hosting keeps the component's state as base64 inside an XML element.
juce::MemoryBlock componentState (juce::AudioPluginInstance& p)
{
    juce::MemoryBlock hosted, raw;
    p.getStateInformation (hosted);
    if (auto xml = juce::AudioProcessor::getXmlFromBinary (hosted.getData(), (int) hosted.getSize()))
        if (auto* component = xml->getChildByName ("IComponent"))
            raw.fromBase64Encoding (component->getAllSubText());
    return raw;
}

juce::MemoryBlock keptState (const char* name)
{
    juce::MemoryBlock kept;
    EXPECT_TRUE (
        juce::File (juce::String (VODEDE_SOURCE_DIR) + "/fuzz/corpus/saved_state/" + name).loadFileAsData (kept))
        << name;
    return kept;
}
} // namespace

TEST (SavedStateInHost, StatesADawKeptRestoreExactly)
{
    // Written by this version's bundle: the plug-in's block, then the wrapper's private data.
    for (const char* name : { "daw-new-instance", "daw-local-stream-3", "daw-network-engaged" })
    {
        juce::MemoryBlock kept;
        ASSERT_TRUE (
            juce::File (juce::String (VODEDE_SOURCE_DIR) + "/fuzz/corpus/saved_state/" + name).loadFileAsData (kept))
            << name;
        auto p = load();
        ASSERT_NE (p, nullptr);
        vodedehost::restoreComponentState (*p, kept);
        EXPECT_EQ (componentState (*p), kept) << name;
    }
}

TEST (SavedStateInHost, TheOneProgramHasAName)
{
    auto p = load();
    ASSERT_NE (p, nullptr);
    auto* component = vodedehost::componentOf (*p);
    ASSERT_NE (component, nullptr);

    Steinberg::Vst::IUnitInfo* units = nullptr;
    ASSERT_EQ (component->queryInterface (Steinberg::Vst::IUnitInfo::iid, (void**) &units), Steinberg::kResultOk);
    ASSERT_NE (units, nullptr);

    ASSERT_EQ (units->getProgramListCount(), 1);
    Steinberg::Vst::ProgramListInfo list {};
    ASSERT_EQ (units->getProgramListInfo (0, list), Steinberg::kResultOk);
    ASSERT_EQ (list.programCount, 1);
    Steinberg::Vst::String128 name {};
    ASSERT_EQ (units->getProgramName (list.id, 0, name), Steinberg::kResultOk);
    EXPECT_EQ (
        juce::String (juce::CharPointer_UTF16 (reinterpret_cast<const juce::CharPointer_UTF16::CharType*> (name))),
        "Corvane Vodede");
    units->release();
}

namespace
{
using namespace std::string_literals;

std::string le64 (uint64_t v)
{
    std::string b;
    for (int i = 0; i < 8; ++i)
        b += static_cast<char> ((v >> (8 * i)) & 0xff);
    return b;
}

// The wrapper's data as it ends every state: 8 zero bytes, its tree, the tree's size, the magic.
std::string wrapperTail (const std::string& tree)
{
    return std::string (8, '\0') + tree + le64 (tree.size()) + "JUCEPrivateData";
}

// A real state's own block, as the plug-in wrote it: "daw-local-stream-3" without the wrapper's
// 60 bytes (its tree holds "Bypass" false).
std::string realBlock()
{
    const auto kept = keptState ("daw-local-stream-3");
    return std::string (static_cast<const char*> (kept.getData()), kept.getSize() - 60);
}

std::string nested (int levels)
{
    std::string t = "JUCEPrivateData\0"s + "\x00\x01\x01"s; // no properties, one child
    for (int i = 0; i < levels; ++i)
        t += "a\0\x00\x01\x01"s;
    return t + "a\0\x00\x00"s;
}

struct DamagedTail
{
    const char* name;
    std::string (*make)();
    // Whether the state holds the real block in front, which must then restore as it always does.
    bool realBlockInFront;
};

const DamagedTail damagedTails[] = {
    // Nothing but a size of 2^32 + 4096 and the magic: JUCE read 4 KiB about 4 GiB before the state.
    { "SizeBeyondTheState", [] { return le64 ((1ull << 32) + 4096) + "JUCEPrivateData"; }, false },
    // A tree of 2^31 - 1 properties: JUCE looped over them for 81-97 s.
    { "PropertyCount", [] { return realBlock() + wrapperTail ("JUCEPrivateData\0"s + "\x04\xff\xff\xff\x7f"s); },
      true },
    // "Bypass" as an array of 10^8 elements: JUCE took 21.8 s and 2.93 GB.
    { "ArrayCount",
      [] {
          return realBlock() + wrapperTail ("JUCEPrivateData\0\x01\x01"s + "Bypass\0\x01\x06\x07\x04\x00\xe1\xf5\x05"s);
      },
      true },
    // 60,000 nested children: JUCE's reader recursed once per level until the stack ran out.
    { "NestedChildren", [] { return realBlock() + wrapperTail (nested (60000)); }, true },
    // A state ending in the lead byte of a UTF-8 sequence: JUCE decoded its last 15 bytes as text
    // and read past the end of the state to complete the sequence.
    { "CutUtf8AtTheEnd", [] { return realBlock() + "\xf0"s; }, true },
};

void PrintTo (const DamagedTail& t, std::ostream* os) { *os << t.name; }

class WrapperTailInHost : public testing::TestWithParam<DamagedTail>
{
};

juce::MemoryBlock blockOf (const std::string& s) { return { s.data(), s.size() }; }

double threadCpuMs()
{
    timespec t {};
    ::clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}
} // namespace

// A state whose wrapper data is damaged restores promptly, without crashing the host, and changes
// nothing else: the plug-in's own block restores as it does without the damage.
TEST_P (WrapperTailInHost, RestoresPromptlyAndChangesNothingElse)
{
    const auto state = blockOf (GetParam().make());

    // A crash or a stall would take the host down: first in a process of its own.
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    ASSERT_EXIT (
        {
            ::alarm (60);
            auto p = load();
            if (p != nullptr)
                vodedehost::restoreComponentState (*p, state);
            std::_Exit (p != nullptr ? 0 : 1);
        },
        testing::ExitedWithCode (0), "")
        << "restoring the state crashed, stalled or failed in a host of its own";

    auto fresh = load();
    ASSERT_NE (fresh, nullptr);
    const auto expected = GetParam().realBlockInFront ? keptState ("daw-local-stream-3") : componentState (*fresh);

    // Timed as the component's own restore, which a DAW calls with the state's bytes.
    auto p = load();
    ASSERT_NE (p, nullptr);
    auto* component = vodedehost::componentOf (*p);
    ASSERT_NE (component, nullptr);
    Steinberg::MemoryStream stream (const_cast<void*> (state.getData()), (Steinberg::TSize) state.getSize());
    const auto wallStart = juce::Time::getMillisecondCounterHiRes();
    const auto cpuStart = threadCpuMs();
    EXPECT_EQ (component->setState (&stream), Steinberg::kResultTrue);
    const auto cpu = threadCpuMs() - cpuStart;
    const auto wall = juce::Time::getMillisecondCounterHiRes() - wallStart;
    std::printf ("%s (%zu bytes): restored in %.2f ms (%.2f ms of this thread's CPU)\n", GetParam().name,
                 state.getSize(), wall, cpu);
    // The bound is on the work done, which a loaded machine does not stretch; figures from a
    // sanitizer build mean nothing.
    if (! VODEDE_SANITIZED)
    {
        EXPECT_LT (cpu, 100.0);
    }
    EXPECT_EQ (componentState (*p), expected);
}

INSTANTIATE_TEST_SUITE_P (DamagedStates, WrapperTailInHost, testing::ValuesIn (damagedTails),
                          [] (const testing::TestParamInfo<DamagedTail>& info)
                          { return std::string (info.param.name); });

// The wrapper's tree is read by the plug-in's own reader now: a bypassed instance still restores
// bypassed, and saves the same bytes again.
TEST (SavedStateInHost, BypassRestoresFromTheWrapperData)
{
    const auto plain = keptState ("daw-local-stream-3");
    auto bypassed = plain;
    auto* bytes = static_cast<uint8_t*> (bypassed.getData());
    ASSERT_EQ (bytes[bypassed.getSize() - 25], 3); // the marker of false
    bytes[bypassed.getSize() - 25] = 2;            // true

    const juce::MemoryBlock* states[] = { &bypassed, &plain };
    for (const auto* state : states)
    {
        auto p = load();
        ASSERT_NE (p, nullptr);
        vodedehost::restoreComponentState (*p, *state);
        EXPECT_EQ (p->getBypassParameter()->getValue() >= 0.5f, state == &bypassed);
        EXPECT_EQ (componentState (*p), *state);
    }
}
