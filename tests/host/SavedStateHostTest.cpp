// The saved state as a DAW keeps it: the bundle's own component state, the wrapper's private data
// behind the plug-in's block, restored and saved again through the VST3 interfaces.
#include <gtest/gtest.h>

#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivstunits.h>

#include "HostKit.h"

namespace
{
std::unique_ptr<juce::AudioPluginInstance> load()
{
    juce::String error;
    auto p = vodedehost::loadPlugin (vodedehost::bundlePath(), 48000.0, 512, error);
    EXPECT_NE (p, nullptr) << error;
    return p;
}

Steinberg::Vst::IComponent* componentOf (juce::AudioPluginInstance& p)
{
    struct Visitor : juce::ExtensionsVisitor
    {
        void visitVST3Client (const VST3Client& client) override { component = client.getIComponentPtr(); }
        Steinberg::Vst::IComponent* component = nullptr;
    } visitor;
    p.getExtensions (visitor);
    return visitor.component;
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

void restoreComponentState (juce::AudioPluginInstance& p, const juce::MemoryBlock& raw)
{
    juce::XmlElement xml ("VST3PluginState");
    xml.createNewChildElement ("IComponent")->addTextElement (raw.toBase64Encoding());
    juce::MemoryBlock hosted;
    juce::AudioProcessor::copyXmlToBinary (xml, hosted);
    p.setStateInformation (hosted.getData(), (int) hosted.getSize());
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
        restoreComponentState (*p, kept);
        EXPECT_EQ (componentState (*p), kept) << name;
    }
}

TEST (SavedStateInHost, TheOneProgramHasAName)
{
    auto p = load();
    ASSERT_NE (p, nullptr);
    auto* component = componentOf (*p);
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
