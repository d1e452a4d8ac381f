// The Leader plug-in's processor: presents the plug-in to the host and owns the whole engine.
#pragma once

#include "Link/LeaderLink.h"
#include "GUI/XErrorGuard.h"
#include "Module/ChainProcessor.h"
#include "Preset/PresetManager.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace Leader
{
// The X error guard comes first, so that it covers the whole of the processor's life.
class KorvelAudioProcessor : private XErrorGuard,
                             public ChainProcessor
{
public:
    /** The host's thread (the message thread, or the plug-in's own until a host attaches). */
    KorvelAudioProcessor();
    ~KorvelAudioProcessor() override;

    const juce::String getName() const override;
    juce::AudioProcessorEditor* createEditor() override;

    /** Message thread. See LeaderLink. */
    void startServer (int group, const juce::String& name, bool force) { link.startServer (group, name, force); }
    void setGroup (int group) { link.setGroup (group); }
    void sendFullState (int connectionIndex) { link.sendFullState (connectionIndex); }

    PresetManager& getPresetManager() { return presetManager; }
    LeaderLink& getLink() { return link; }
    Net::Server& getServer() { return link.getServer(); }
    LeaderLink::Retry& getRetry() { return link.getRetry(); }

    static constexpr int startUpDelayMs = LeaderLink::startUpDelayMs;
    static constexpr int retryIntervalMs = LeaderLink::retryIntervalMs;

private:
    /** The saved state "S": the registration, then the child "P" (preset name and trees). */
    void writeState (juce::XmlElement& root, bool withTrees) override;
    const juce::XmlElement* hostParametersOf (const juce::XmlElement& root) override;
    void applyState (const juce::XmlElement& root) override;

    PresetManager presetManager;
    LeaderLink link;

    JUCE_DECLARE_NON_COPYABLE (KorvelAudioProcessor)
};
} // namespace Leader
