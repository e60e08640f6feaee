// The window against a live rig on a loopback address of this process: connect from the window,
// watch the diagnostics, close the window with the connection running.
#include <regex>

#include "unit/editor/EditorTestSupport.h"

#include "RigUdpServer.h"

using namespace corvane::vodede;
using vodedetest::EditorTest;
using vodedetest::EditorView;

namespace
{
// The "~N pkt/s" piece of a diagnostics line, or -1.
int packetRateIn (const juce::String& diag)
{
    std::smatch m;
    const auto text = diag.toStdString();
    return std::regex_search (text, m, std::regex ("~([0-9]+) pkt/s")) ? std::stoi (m[1]) : -1;
}
} // namespace

TEST_F (EditorTest, LiveConnectionShowsInTheWindowAndOutlivesIt)
{
    vodederig::UdpRigOptions options;
    options.password = "pw";
    vodederig::RigUdpServer rig (options);
    ASSERT_TRUE (rig.startOnOwnLoopback());
    const juce::String address (rig.address());

    VodedePluginProcessor p;
    p.prepareToPlay (48000.0, 480);
    juce::AudioBuffer<float> block (2, 240);
    juce::MidiBuffer midi;
    // The test stands in for the host's audio thread, which measures the buffer depth.
    const auto play = [&] { p.processBlock (block, midi); };

    auto editor = openEditor (p);
    EditorView v (*editor);
    v.mode.setSelectedId (2, juce::sendNotificationSync);
    v.address.insertTextAtCaret (address);
    v.password.insertTextAtCaret ("pw");
    v.connect.triggerClick();

    // Once packets flow and the buffer holds audio, the line has all three pieces.
    const std::regex full (corvane::vodede::utf8 ("^48\\.0 kHz source  \xc2\xb7  ~[0-9]+ pkt/s  \xc2\xb7  buf [0-9]+ ms$").toStdString());
    ASSERT_TRUE (vodedetest::pumpUntil (
        [&]
        {
            play();
            const auto diag = editor->diagText().toStdString();
            return p.isConnected() && std::regex_match (diag, full) && packetRateIn (editor->diagText()) > 0;
        },
        20000))
        << editor->diagText();
    EXPECT_EQ (v.connect.getButtonText(), "Disconnect");
    EXPECT_EQ (p.statusText(), "Receiving over network");

    EXPECT_TRUE (vodedetest::sameColour (paintEditor (*editor).getPixelAt (22, 287), brand::teal));

    // Picking a rig while engaged reconnects at once. The new connection counts packets from 0
    // again: the shown rate falls towards the new measurement and never wraps round.
    VodedeProcessorTestAccess::addRig (p, { "Stage left", address, 8713, { { 1, "Main" }, { 2, "Click" } }, 0 });
    ASSERT_TRUE (vodedetest::pumpUntil ([&] { play(); return v.rig.getNumItems() == 1; }));
    const auto packetsBefore = p.netPacketsReceived();
    v.rig.setSelectedId (1, juce::sendNotificationSync);
    EXPECT_EQ (v.address.getText(), address);
    EXPECT_LT (p.netPacketsReceived(), packetsBefore);
    const auto until = juce::Time::getMillisecondCounter() + 1500;
    vodedetest::pumpUntil (
        [&]
        {
            play();
            EXPECT_LT (packetRateIn (editor->diagText()), 100000);
            return juce::Time::getMillisecondCounter() > until;
        });
    ASSERT_TRUE (vodedetest::pumpUntil (
        [&] { play(); return std::regex_match (editor->diagText().toStdString(), full); }, 20000));
    EXPECT_EQ (v.stream.getText(), "Stream 1  (Main)");

    // docs/editor.png is this picture.
    if (const char* path = std::getenv ("VODEDE_EDITOR_SNAPSHOT"))
    {
        juce::File file (path);
        file.deleteFile();
        juce::FileOutputStream out (file);
        ASSERT_TRUE (out.openedOk());
        ASSERT_TRUE (juce::PNGImageFormat().writeImageToStream (paintEditor (*editor), out));
    }

    // Closing the window leaves the connection running.
    const int unsubscribes = rig.count (vodederig::UdpRigEvent::Kind::Unsubscribe);
    editor.reset();
    EXPECT_TRUE (p.isNetworkEngaged());
    const auto count = p.netPacketsReceived();
    EXPECT_TRUE (vodedetest::pumpUntil ([&] { return p.netPacketsReceived() > count + 20; }));
    EXPECT_EQ (rig.count (vodederig::UdpRigEvent::Kind::Unsubscribe), unsubscribes);
    EXPECT_EQ (rig.subscriberCount(), 1);

    // A new window finds it as it was.
    editor = openEditor (p);
    EditorView again (*editor);
    EXPECT_EQ (again.connect.getButtonText(), "Disconnect");
    EXPECT_EQ (again.address.getText(), address);
    EXPECT_EQ (again.mode.getSelectedId(), 2);
}
