/*
 * Helpers that let a test program host the plug-in as a DAW would. They prepare Xlib for threaded
 * use, locate the bundle, and scan and load its first VST3 plug-in. They also feed the plug-in
 * component state in the wrapped form JUCE's VST3 hosting uses. loadPlugin builds on
 * describeBundle and returns an instance already prepared.
 */
#include "HostKit.h"

#include <X11/Xlib.h>

namespace vodedehost
{
namespace
{
// Returning 0 swallows every X error, instead of letting Xlib's default handler end the process.
int ignoreXError (Display*, XErrorEvent*) { return 0; }
} // namespace

void prepareDisplay()
{
    // XInitThreads only takes effect before any other Xlib call.
    XInitThreads();
    XSetErrorHandler (ignoreXError);
}

juce::String bundlePath()
{
    // An unset or empty VODEDE_BUNDLE falls back to the path fixed at build time.
    if (const char* p = std::getenv ("VODEDE_BUNDLE"); p != nullptr && *p != 0)
        return p;
    return VODEDE_BUNDLE_PATH;
}

juce::OwnedArray<juce::PluginDescription> describeBundle (const juce::String& path)
{
    juce::OwnedArray<juce::PluginDescription> result;
    juce::VST3PluginFormat format;
    format.findAllTypesForFile (result, path);
    return result;
}

Steinberg::Vst::IComponent* componentOf (juce::AudioPluginInstance& instance)
{
    struct Visitor : juce::ExtensionsVisitor
    {
        // Only VST3 instances call this method, so other formats leave component null.
        void visitVST3Client (const VST3Client& client) override { component = client.getIComponentPtr(); }
        Steinberg::Vst::IComponent* component = nullptr;
    } visitor;
    instance.getExtensions (visitor);
    return visitor.component;
}

void restoreComponentState (juce::AudioPluginInstance& instance, const juce::MemoryBlock& raw)
{
    juce::XmlElement xml ("VST3PluginState");
    xml.createNewChildElement ("IComponent")->addTextElement (raw.toBase64Encoding());
    juce::MemoryBlock hosted;
    // Passing through copyXmlToBinary makes setStateInformation read the state as if JUCE's VST3
    // host had saved it.
    juce::AudioProcessor::copyXmlToBinary (xml, hosted);
    instance.setStateInformation (hosted.getData(), (int) hosted.getSize());
}

std::unique_ptr<juce::AudioPluginInstance> loadPlugin (const juce::String& path, double sampleRate, int blockSize,
                                                       juce::String& error)
{
    auto types = describeBundle (path);
    if (types.isEmpty())
    {
        error = "no VST3 plug-in found in " + path;
        return nullptr;
    }

    juce::VST3PluginFormat format;
    auto instance = format.createInstanceFromDescription (*types[0], sampleRate, blockSize, error);
    if (instance != nullptr)
        instance->prepareToPlay (sampleRate, blockSize);
    return instance;
}
} // namespace vodedehost
