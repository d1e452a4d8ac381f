// The Leader plug-in's processor: presents the plug-in to the host and owns the whole engine.
#pragma once

#include "Module/ChainProcessor.h"
#include "Link/LeaderLink.h"
#include "Platform/SavedState.h"
#include "Preset/PresetManager.h"

#include <juce_audio_processors/juce_audio_processors.h>

class KorvelAudioProcessor : public ChainProcessor
{
public:
    /** The host's thread (the message thread, or the plug-in's own until a host attaches). */
    KorvelAudioProcessor();
    ~KorvelAudioProcessor() override;

    const juce::String getName() const override;
    juce::AudioProcessorEditor* createEditor() override;
    /** Any thread. Written on the message thread; a state restored but not yet applied is
        what the host gets back. */
    void getStateInformation (juce::MemoryBlock& destination) override;
    /** Any thread. Applied on the message thread (posted when called elsewhere). */
    void setStateInformation (const void* data, int sizeInBytes) override;

    /** Message thread. See LeaderLink. */
    bool startServer (int group, const juce::String& name, bool force) { return link.startServer (group, name, force); }
    bool setGroup (int group) { return link.setGroup (group); }
    void sendFullState (int connectionIndex) { link.sendFullState (connectionIndex); }

    PresetManager& getPresetManager() { return presetManager; }
    LeaderLink& getLink() { return link; }
    Net::Server& getServer() { return link.getServer(); }
    LeaderLink::Retry& getRetry() { return link.getRetry(); }

    static constexpr int startUpDelayMs = LeaderLink::startUpDelayMs;
    static constexpr int retryIntervalMs = LeaderLink::retryIntervalMs;

private:
    /** Message thread. */
    void writeState (juce::MemoryBlock& destination);
    void applyState (const void* data, size_t size);

    const juce::Identifier stateRootId { "S" };

    PresetManager presetManager;
    LeaderLink link;

    // Last, so that it goes first: nothing it posts can reach the members it writes and applies.
    SavedState savedState { [this] (juce::MemoryBlock& d) { writeState (d); },
                            [this] (const void* d, size_t size) { applyState (d, size); } };

    JUCE_DECLARE_WEAK_REFERENCEABLE (KorvelAudioProcessor)
    JUCE_DECLARE_NON_COPYABLE (KorvelAudioProcessor)
};
