// The Follower's editor window: the Leader's shell in the Follower's colours, its module view in
// the Follower's variant, and a waiting panel while a link is being made.
#pragma once

#include "GUI/Dialogs.h"
#include "GUI/ScaledEditorFrame.h"
#include "GUI/ModuleKorvel.h"
#include "GUI/PresetBar.h"
#include "Net/Client.h"

namespace Follower
{
class KorvelAudioProcessor;

class KorvelAudioProcessorEditorFollowerComponent : public juce::Component
{
public:
    /** Message thread. */
    explicit KorvelAudioProcessorEditorFollowerComponent (KorvelAudioProcessor& processor);
    ~KorvelAudioProcessorEditorFollowerComponent() override;

    void resized() override;

    /** The Leader's header artwork over the top of the view (the Follower has no preset bar);
        clicks go through it to the view. */
    struct Header : juce::Component
    {
        Header() { setInterceptsMouseClicks (false, false); }
        void paint (juce::Graphics& g) override { art.paint (g, getLocalBounds()); }
        HeaderArt art;
    };

    KorvelAudioProcessor& processor;
    Dialogs dialogs;
    ModuleKorvel<ModuleKorvelVariant::follower> moduleView;
    Header header;
};

class KorvelAudioProcessorEditor : public ScaledEditorFrame,
                                   public Net::Client::Listener
{
public:
    /** Message thread. */
    explicit KorvelAudioProcessorEditor (KorvelAudioProcessor& processor);
    ~KorvelAudioProcessorEditor() override;

    // The course of the link. Message thread.
    void linking (int group) override;
    void linkFailed() override;
    void linked (int group) override;
    void unlinked (bool manual, bool relinking) override;

    KorvelAudioProcessorEditorFollowerComponent& getContent() { return content; }

private:
    /** Message thread. "Waiting for korvel <group>..." with "Cancel", which gives the link up. */
    void showWaitingPanel (int group);
    void hideTextDialog();

    KorvelAudioProcessor& processor;
    KorvelAudioProcessorEditorFollowerComponent content;
};
} // namespace Follower
