// The Follower plug-in's processor: the same engine as the Leader's, fed by one Leader's group
// over the local network instead of by the user.
#pragma once

#include "Link/FollowerLink.h"
#include "GUI/XErrorGuard.h"
#include "Module/ChainProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace Follower
{
// The X error guard comes first, so that it covers the whole of the processor's life.
class KorvelAudioProcessor : private XErrorGuard,
                             public ChainProcessor,
                             public ParameterManager::CallbackListener
{
public:
    /** The host's thread (the message thread, or the plug-in's own until a host attaches). */
    KorvelAudioProcessor();
    ~KorvelAudioProcessor() override;

    const juce::String getName() const override;
    juce::AudioProcessorEditor* createEditor() override;

    /** Deferred parameter listener: a Follower forwards nothing. */
    void parameterChanged (juce::String parameterID) override;

    FollowerLink& getLink() { return link; }
    Net::Client& getClient() { return link.getClient(); }
    Net::Broadcast& getRegistry() { return link.getRegistry(); }
    /** Message thread, but for the two groups: any thread. */
    int getConnectedGroup() const { return link.getConnectedGroup(); }
    int getLastConnectedGroup() const { return link.getLastConnectedGroup(); }
    int getRequestedGroup() const { return link.getRequestedGroup(); }
    bool isSynced() const { return link.isSynced(); }

private:
    /** The saved state "A": the group when linked or linking, otherwise the child "P". */
    void writeState (juce::XmlElement& root, bool withTrees) override;
    /** Only while unlinked: a linked Follower keeps what its Leader gave it. */
    const juce::XmlElement* hostParametersOf (const juce::XmlElement& root) override;
    void applyState (const juce::XmlElement& root) override;
    /** Not one that holds no "P" and a group outside 1..15 (reported): it would change nothing. */
    bool isRestorable (const juce::XmlElement& root) override;
    void stateRejected() override;
    /** Message thread. A Leader's full state into the chain: its host parameters but this
        instance's own bypass, then its modules. */
    void applyFullState (const juce::XmlElement& state);

    const juce::Identifier lastNameId { "LastKorvelName" };

    FollowerLink link;

    JUCE_DECLARE_NON_COPYABLE (KorvelAudioProcessor)
};
} // namespace Follower
