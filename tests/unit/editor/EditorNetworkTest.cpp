// The window against a live rig on a loopback address of this process: connect from the window,
// watch the diagnostics, close the window with the connection running.
#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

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

// The "buf N ms" piece of a diagnostics line, or -1.
int bufferMsIn (const juce::String& diag)
{
    std::smatch m;
    const auto text = diag.toStdString();
    return std::regex_search (text, m, std::regex ("buf ([0-9]+) ms")) ? std::stoi (m[1]) : -1;
}

// Stands in for the host's audio thread: one block each time the wall clock reaches it, as an
// audio card asks for them, so the jitter buffer holds the depth it holds while a track plays.
// Blocks missed on a loaded machine are skipped, not caught up in a burst.
class HostAudioThread
{
public:
    HostAudioThread (VodedePluginProcessor& p, double sampleRate, int blockFrames)
        : processor (p),
          block (2, blockFrames),
          period (
              std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (blockFrames / sampleRate)))
    {
        worker = std::thread ([this] { run(); });
    }

    ~HostAudioThread()
    {
        running.store (false);
        worker.join();
    }

private:
    using Clock = std::chrono::steady_clock;

    void run()
    {
        juce::MidiBuffer midi;
        auto due = Clock::now();
        while (running.load())
        {
            due += period;
            if (Clock::now() - due > 4 * period)
                due = Clock::now();
            std::this_thread::sleep_until (due);
            processor.processBlock (block, midi);
        }
    }

    VodedePluginProcessor& processor;
    juce::AudioBuffer<float> block;
    const Clock::duration period;
    std::atomic<bool> running { true };
    std::thread worker;
};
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
    // The audio thread measures the buffer depth that the window shows.
    HostAudioThread audio (p, 48000.0, 240);

    auto editor = openEditor (p);
    EditorView v (*editor);
    v.mode.setSelectedId (2, juce::sendNotificationSync);
    v.address.insertTextAtCaret (address);
    v.password.insertTextAtCaret ("pw");
    v.connect.triggerClick();

    // Once packets flow and the buffer holds audio, the line has all three pieces.
    const std::regex full (
        corvane::vodede::utf8 ("^48\\.0 kHz source  \xc2\xb7  ~[0-9]+ pkt/s  \xc2\xb7  buf [0-9]+ ms$").toStdString());
    ASSERT_TRUE (vodedetest::pumpUntil (
        [&]
        {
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
    ASSERT_TRUE (vodedetest::pumpUntil ([&] { return v.rig.getNumItems() == 1; }));
    const auto packetsBefore = p.netPacketsReceived();
    v.rig.setSelectedId (1, juce::sendNotificationSync);
    EXPECT_EQ (v.address.getText(), address);
    EXPECT_LT (p.netPacketsReceived(), packetsBefore);
    const auto until = juce::Time::getMillisecondCounter() + 1500;
    vodedetest::pumpUntil (
        [&]
        {
            EXPECT_LT (packetRateIn (editor->diagText()), 100000);
            return juce::Time::getMillisecondCounter() > until;
        });
    ASSERT_TRUE (
        vodedetest::pumpUntil ([&] { return std::regex_match (editor->diagText().toStdString(), full); }, 20000));
    EXPECT_EQ (v.stream.getText(), "Stream 1  (Main)");

    // docs/editor.png is this picture, painted once the buffer has held the depth it keeps while
    // playing (2400 frames, 50 ms) for a second, so that the packet rate has settled too.
    if (const char* path = std::getenv ("VODEDE_EDITOR_SNAPSHOT"))
    {
        uint32_t atDepthSince = 0;
        ASSERT_TRUE (vodedetest::pumpUntil (
            [&]
            {
                const int ms = bufferMsIn (editor->diagText());
                const auto now = juce::Time::getMillisecondCounter();
                if (ms < 45 || ms > 55)
                    atDepthSince = 0;
                else if (atDepthSince == 0)
                    atDepthSince = now;
                return atDepthSince != 0 && now - atDepthSince > 1000;
            },
            30000))
            << editor->diagText();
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
