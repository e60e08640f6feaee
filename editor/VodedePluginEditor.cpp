#include "VodedePluginEditor.h"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <utility>

#include "plugin/VodedePluginProcessor.h"
#include "plugin/VodedeVersion.h"

namespace corvane::vodede
{
namespace
{
using SourceMode = VodedePluginProcessor::SourceMode;

constexpr int modeLocalId = 1;
constexpr int modeNetworkId = 2;

// Geometry of the fixed 410 x 354 window, in pixels.
constexpr int margin = 16;
constexpr int headerSkip = 46;
constexpr int headerRow = 40;
constexpr int markColumn = 30;
constexpr float markSize = 26.0f;
constexpr int markGap = 9;
constexpr int dividerY = 56;
constexpr int modeRow = 28;
constexpr int controlRow = 24;
constexpr int labelColumn = 90;
constexpr int rowGap = 10;
constexpr int networkRowGap = 6;
constexpr int buttonGap = 8;
constexpr int buttonWidth = 120;
constexpr int buttonHeight = 28;
constexpr int footerRow = 18;
constexpr int supportLinkWidth = 60;
constexpr int linkGap = 10;
constexpr int infoLinkWidth = 90;
constexpr int taglineReserve = 172;
constexpr int footerGap = 6;
constexpr int diagRow = 16;
constexpr int statusRow = 22;
constexpr int dotColumn = 12;
constexpr int dotSize = 10;
constexpr int dotGap = 8;

// The rig search gives up showing "Searching…" after this long without a rig.
constexpr uint32_t rigSearchTimeoutMs = 6000;

juce::String searchingText() { return utf8 ("Searching\xe2\x80\xa6"); }

// Cuts a row into its label column and the control that takes the rest.
void placeRow (juce::Rectangle<int> row, juce::Label& label, juce::Component& control)
{
    label.setBounds (row.removeFromLeft (labelColumn));
    control.setBounds (row);
}

void drawLine (juce::Graphics& g, const juce::String& text, juce::Rectangle<int> area)
{
    g.drawText (text, area, juce::Justification::centredLeft, true);
}

// A combo box says nothing when the item it already shows is picked again, yet a user who picks a
// source expects it applied: such a pick runs the reaction all the same, once the menu has closed.
class PickedAgain : public juce::PopupMenu::CustomCallback
{
public:
    PickedAgain (const juce::ComboBox& b, int id, std::function<void()> r)
        : box (b), itemId (id), reaction (std::move (r))
    {
    }

    bool menuItemTriggered() override
    {
        if (box.getSelectedId() == itemId)
            juce::MessageManager::callAsync (reaction);
        return true;
    }

private:
    const juce::ComboBox& box;
    const int itemId;
    const std::function<void()> reaction;
};
} // namespace

VodedePluginEditor::VodedePluginEditor (VodedePluginProcessor& p) : juce::AudioProcessorEditor (p), vodedeProcessor (p)
{
    // Taken before the settings are read: a restore that lands in between is followed at a tick.
    restoresShown = vodedeProcessor.restoreCount();
    setLookAndFeel (&lookAndFeel);

    // Stable names by which the controls can be found, whatever their order among the children.
    for (auto [control, id] : { std::pair<juce::Component*, const char*> { &modeBox, "mode" },
                                { &streamLabel, "streamLabel" },
                                { &rigLabel, "rigLabel" },
                                { &addressLabel, "addressLabel" },
                                { &passwordLabel, "passwordLabel" },
                                { &streamBox, "stream" },
                                { &rigBox, "rig" },
                                { &addressEditor, "address" },
                                { &passwordEditor, "password" },
                                { &connectButton, "connect" },
                                { &infoLink, "infoLink" },
                                { &supportLink, "supportLink" } })
        control->setComponentID (id);

    // Selected without notification: opening the window must not apply the mode.
    modeBox.addItem ("Local (same Mac)", modeLocalId);
    modeBox.addItem ("Network (another Mac)", modeNetworkId);
    modeBox.setSelectedId (vodedeProcessor.getSourceMode() == SourceMode::Network ? modeNetworkId : modeLocalId,
                           juce::dontSendNotification);
    modeBox.onChange = [this] { applyMode(); };
    for (juce::PopupMenu::MenuItemIterator item (*modeBox.getRootMenu()); item.next();)
        item.getItem().customCallback = new PickedAgain (modeBox, item.getItem().itemID,
                                                         [safe = juce::Component::SafePointer (this)]
                                                         {
                                                             // Picking the source that already plays
                                                             // must not drop and restart it.
                                                             if (safe != nullptr && safe->shownModeDiffers())
                                                                 safe->applyMode();
                                                         });
    addAndMakeVisible (modeBox);

    streamLabel.setText ("Stream", juce::dontSendNotification);
    rigLabel.setText ("Rig", juce::dontSendNotification);
    addressLabel.setText ("Rig address", juce::dontSendNotification);
    passwordLabel.setText ("Password", juce::dontSendNotification);
    for (auto* label : { &streamLabel, &rigLabel, &addressLabel, &passwordLabel })
    {
        label->setColour (juce::Label::textColourId, brand::textMuted);
        addAndMakeVisible (*label);
    }

    // The refresh comes after the empty text, so that a "not published" text it sets is the one shown.
    streamBox.setTextWhenNothingSelected (searchingText());
    streamBox.onChange = [this]
    {
        const int id = streamBox.getSelectedId();
        if (id > 0)
            vodedeProcessor.setStreamId (static_cast<uint32_t> (id));
        repaint();
    };
    addAndMakeVisible (streamBox);
    refreshStreams();

    rigBox.setTextWhenNothingSelected (searchingText());
    rigBox.onChange = [this]
    {
        const int index = rigBox.getSelectedId() - 1;
        if (index < 0 || index >= rigHosts.size())
            return;
        addressEditor.setText (rigHosts[index], false);
        applyNetworkTarget();
    };
    addAndMakeVisible (rigBox);

    // Typed text reaches the processor only on a rig pick or a connect, never per keystroke.
    addressEditor.setText (vodedeProcessor.networkHost(), false);
    addressEditor.setTextToShowWhenEmpty ("e.g. 192.168.1.42", brand::textMuted);
    addAndMakeVisible (addressEditor);

    passwordShown = vodedeProcessor.networkPassword();
    passwordEditor.setText (passwordShown, false);
    passwordEditor.setPasswordCharacter ((juce::juce_wchar) '*');
    addAndMakeVisible (passwordEditor);

    connectButton.onClick = [this] { toggleConnect(); };
    updateConnectButton();
    addAndMakeVisible (connectButton);

    const auto linkFont = VodedeLookAndFeel::makeFont (12.0f, juce::Font::plain);
    for (auto [link, justification] : { std::pair { &infoLink, juce::Justification::centredLeft },
                                        std::pair { &supportLink, juce::Justification::centredRight } })
    {
        link->setFont (linkFont, false, justification);
        link->setColour (juce::HyperlinkButton::textColourId, brand::teal);
        addAndMakeVisible (*link);
    }

    // Every child is present and the mode chosen, so the first layout is already right.
    setSize (410, 354);
    startTimerHz (4);
}

VodedePluginEditor::~VodedePluginEditor()
{
    stopTimer();
    setLookAndFeel (nullptr);
}

//==============================================================================
// Reactions.

void VodedePluginEditor::updateConnectButton()
{
    connectButton.setButtonText (vodedeProcessor.isNetworkEngaged() ? "Disconnect" : "Connect");
}

void VodedePluginEditor::applyMode()
{
    const bool network = modeBox.getSelectedId() == modeNetworkId;
    vodedeProcessor.setSourceMode (network ? SourceMode::Network : SourceMode::Local);

    if (network)
    {
        rigSearchStartMs = juce::Time::getMillisecondCounter();
        rigBox.setTextWhenNothingSelected (searchingText());
    }

    updateConnectButton();
    resized();
    repaint();
}

// Whether the source the menu shows is not yet what the processor does: another source, or Local
// while a connection is still engaged.
bool VodedePluginEditor::shownModeDiffers() const
{
    const bool network = modeBox.getSelectedId() == modeNetworkId;
    if (network != (vodedeProcessor.getSourceMode() == SourceMode::Network))
        return true;
    return ! network && vodedeProcessor.isNetworkEngaged();
}

void VodedePluginEditor::applyNetworkTarget()
{
    vodedeProcessor.setNetworkTarget (addressEditor.getText().trim(), passwordEditor.getText());
    repaint();
}

void VodedePluginEditor::toggleConnect()
{
    if (! vodedeProcessor.isNetworkEngaged())
    {
        vodedeProcessor.setNetworkTarget (addressEditor.getText().trim(), passwordEditor.getText());
        vodedeProcessor.connectNetwork();
    }
    else
    {
        vodedeProcessor.disconnectNetwork();
    }

    updateConnectButton();
    repaint();
}

//==============================================================================
// Lists, rebuilt only when what they would hold differs from what they hold.

void VodedePluginEditor::refreshRigs()
{
    const auto rigs = vodedeProcessor.discoveredRigs();
    juce::StringArray hosts;
    for (const auto& rig : rigs)
        hosts.add (rig.host);

    // Only the hosts count: a renamed rig on the same host keeps its item and the user's pick.
    if (hosts == rigHosts)
        return;

    rigHosts = hosts;
    rigBox.clear (juce::dontSendNotification);
    for (size_t i = 0; i < rigs.size(); ++i)
        rigBox.addItem (rigs[i].name + "  (" + rigs[i].host + ")", static_cast<int> (i) + 1);
}

// After a restore the list is rebuilt even when its items read the same, so that the restored
// stream is the one selected; a list that has never held a stream goes on showing the search.
void VodedePluginEditor::refreshStreams (bool restored)
{
    const auto streams = vodedeProcessor.availableStreams();
    juce::StringArray labels;
    for (const auto& stream : streams)
    {
        auto text = "Stream " + juce::String (stream.id);
        if (stream.name.isNotEmpty())
            text << "  (" << stream.name << ")";
        labels.add (text);
    }

    const bool neverListed = labels.isEmpty() && streamBox.getTextWhenNothingSelected() == searchingText();
    if (labels == lastStreamLabels && ! (restored && ! neverListed))
        return;

    lastStreamLabels = labels;
    streamBox.clear (juce::dontSendNotification);
    for (size_t i = 0; i < streams.size(); ++i)
        streamBox.addItem (labels[static_cast<int> (i)], static_cast<int> (streams[i].id));

    const auto current = vodedeProcessor.getStreamId();
    const bool listed =
        std::any_of (streams.begin(), streams.end(), [current] (const VodedeMdnsStream& s) { return s.id == current; });
    if (listed)
        streamBox.setSelectedId (static_cast<int> (current), juce::dontSendNotification);
    else
        streamBox.setTextWhenNothingSelected ("Stream " + juce::String (current) + " is not published");
}

// The window shows what a restore put in place: the source with its layout, the address, the
// password and the stream. A field the user is typing in keeps what is typed.
void VodedePluginEditor::followRestore (uint32_t now)
{
    const bool network = vodedeProcessor.getSourceMode() == SourceMode::Network;
    modeBox.setSelectedId (network ? modeNetworkId : modeLocalId, juce::dontSendNotification);

    // Restoring the network source restarts the processor's discovery, as choosing it does.
    if (network)
    {
        rigSearchStartMs = now;
        rigBox.setTextWhenNothingSelected (searchingText());
    }

    if (! addressEditor.hasKeyboardFocus (true))
        addressEditor.setText (vodedeProcessor.networkHost(), false);
    if (! passwordEditor.hasKeyboardFocus (true))
    {
        passwordShown = vodedeProcessor.networkPassword();
        passwordEditor.setText (passwordShown, false);
    }

    refreshStreams (true);
    resized();
}

// A password the processor took up from the store replaces the one shown, unless the user is
// typing or has typed one that the processor has not been given yet: Connect then passes what the
// field shows, and a stale one would count as typed here.
void VodedePluginEditor::followPassword()
{
    const auto current = vodedeProcessor.networkPassword();
    const auto shown = passwordEditor.getText();
    if (shown == current)
        passwordShown = current;
    else if (shown == passwordShown && ! passwordEditor.hasKeyboardFocus (true))
    {
        passwordShown = current;
        passwordEditor.setText (current, false);
    }
}

//==============================================================================
// Polling.

juce::String VodedePluginEditor::diagText() const
{
    if (vodedeProcessor.getSourceMode() != SourceMode::Network || ! vodedeProcessor.isNetworkEngaged())
        return {};

    if (vodedeProcessor.netPacketsReceived() == 0)
        return "no audio packets received yet";

    const double rate = vodedeProcessor.netSourceRate();
    const auto depth = vodedeProcessor.netBufferDepthFrames();

    juce::String text;
    if (rate > 0.0)
        text << juce::String (rate / 1000.0, 1) << " kHz source" << utf8 ("  \xc2\xb7  ");

    text << "~" << juce::jmax (0, juce::roundToInt (packetRate)) << " pkt/s";

    if (rate > 0.0 && depth > 0)
        text << utf8 ("  \xc2\xb7  buf ") << juce::roundToInt (depth * 1000.0 / rate) << " ms";

    return text;
}

void VodedePluginEditor::timerCallback()
{
    const uint32_t now = juce::Time::getMillisecondCounter();

    if (const auto restores = vodedeProcessor.restoreCount(); restores != restoresShown)
    {
        restoresShown = restores;
        followRestore (now);
    }

    followPassword();

    const bool networkChosen = modeBox.getSelectedId() == modeNetworkId;

    // The window opened with the network source already chosen: the search starts now.
    if (networkChosen && rigSearchStartMs == 0)
        rigSearchStartMs = now;

    if (! vodedeProcessor.isNetworkEngaged())
    {
        packetRate = 0.0;
        lastPacketCount = 0;
        lastPacketMs = 0;
    }
    else
    {
        const auto count = vodedeProcessor.netPacketsReceived();
        if (lastPacketMs != 0 && now > lastPacketMs)
        {
            const double seconds = (now - lastPacketMs) / 1000.0;
            // A count below the last one means a new connection started counting again.
            const uint64_t delta = count >= lastPacketCount ? count - lastPacketCount : 0;
            packetRate = packetRate * 0.6 + (static_cast<double> (delta) / seconds) * 0.4;
        }
        lastPacketCount = count;
        lastPacketMs = now;
    }

    refreshRigs();
    refreshStreams();

    // Unsigned difference: right across the wrap of the millisecond counter too.
    if (networkChosen && rigHosts.isEmpty() && rigSearchStartMs != 0
        && static_cast<uint32_t> (now - rigSearchStartMs) > rigSearchTimeoutMs)
        rigBox.setTextWhenNothingSelected (utf8 ("No rigs found \xe2\x80\x94 type the address"));

    updateConnectButton();
    repaint();
}

//==============================================================================
// Layout and painting.

void VodedePluginEditor::resized()
{
    auto area = getLocalBounds().reduced (margin);
    area.removeFromTop (headerSkip);

    modeBox.setBounds (area.removeFromTop (modeRow));
    area.removeFromTop (rowGap);

    placeRow (area.removeFromTop (controlRow), streamLabel, streamBox);
    area.removeFromTop (rowGap);

    // The selection decides, not the processor: the layout follows what the user sees chosen.
    const bool network = modeBox.getSelectedId() == modeNetworkId;
    for (auto* c : std::initializer_list<juce::Component*> { &rigLabel, &rigBox, &addressLabel, &addressEditor,
                                                             &passwordLabel, &passwordEditor, &connectButton })
        c->setVisible (network);

    // Hidden controls keep the bounds they last had.
    if (network)
    {
        placeRow (area.removeFromTop (controlRow), rigLabel, rigBox);
        area.removeFromTop (networkRowGap);
        placeRow (area.removeFromTop (controlRow), addressLabel, addressEditor);
        area.removeFromTop (networkRowGap);
        placeRow (area.removeFromTop (controlRow), passwordLabel, passwordEditor);
        area.removeFromTop (buttonGap);
        connectButton.setBounds (area.removeFromTop (buttonHeight).removeFromLeft (buttonWidth));
    }

    auto footer = getLocalBounds().reduced (margin).removeFromBottom (footerRow);
    supportLink.setBounds (footer.removeFromRight (supportLinkWidth));
    footer.removeFromRight (linkGap);
    infoLink.setBounds (footer.removeFromRight (infoLinkWidth));
}

void VodedePluginEditor::paint (juce::Graphics& g)
{
    g.fillAll (brand::bg);

    auto header = getLocalBounds().reduced (margin).removeFromTop (headerRow);
    const auto markArea = header.removeFromLeft (markColumn).toFloat().withSizeKeepingCentre (markSize, markSize);
    drawCorvaneMark (g, markArea);
    header.removeFromLeft (markGap);

    g.setColour (brand::text);
    g.setFont (VodedeLookAndFeel::makeFont (19.0f, juce::Font::bold));
    drawLine (g, vodedeProcessor.getName(), header);

    g.setColour (brand::border);
    g.fillRect (margin, dividerY, getWidth() - 2 * margin, 1);

    auto bottom = getLocalBounds().reduced (margin);
    bottom.removeFromBottom (footerRow);
    bottom.removeFromBottom (footerGap);
    const auto diagArea = bottom.removeFromBottom (diagRow);
    auto statusArea = bottom.removeFromBottom (statusRow);

    // Whole-pixel centring, rounded towards zero, as the layout fixes it.
    const auto dotArea = statusArea.removeFromLeft (dotColumn);
    g.setColour (vodedeProcessor.isConnected() ? brand::teal : brand::textMuted);
    g.fillEllipse (juce::Rectangle<int> (dotArea.getX() + (dotColumn - dotSize) / 2,
                                         dotArea.getY() + (statusRow - dotSize) / 2, dotSize, dotSize)
                       .toFloat());

    statusArea.removeFromLeft (dotGap);
    g.setColour (brand::text.withAlpha (0.9f));
    g.setFont (13.0f);
    drawLine (g, vodedeProcessor.statusText(), statusArea);

    if (vodedeProcessor.isOutdated())
    {
        const auto banner = diagArea.expanded (4, 2);
        g.setColour (brand::warn.withAlpha (0.14f));
        g.fillRoundedRectangle (banner.toFloat(), 3.0f);

        g.setColour (brand::warn);
        g.setFont (VodedeLookAndFeel::makeFont (11.0f, juce::Font::bold));
        const auto text = "Update this plugin: the rig ships " + vodedeProcessor.rigPluginVersionText() + ", this is "
                          + JucePlugin_VersionString;
        drawLine (g, text, banner.reduced (4, 0));
    }
    else
    {
        const auto diag = diagText();
        if (diag.isNotEmpty())
        {
            g.setColour (brand::textMuted);
            g.setFont (11.0f);
            drawLine (g, diag, diagArea);
        }
    }

    auto tagline = getLocalBounds().reduced (margin).removeFromBottom (footerRow);
    tagline.removeFromRight (taglineReserve);
    g.setColour (brand::textMuted);
    g.setFont (11.0f);
    drawLine (g, utf8 ("Corvane DAW Vodede \xc2\xb7 by Veskari"), tagline);
}

} // namespace corvane::vodede
