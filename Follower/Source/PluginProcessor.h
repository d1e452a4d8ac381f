// The Follower plug-in's processor: the same engine as the Leader's, fed by one Leader's group
// over the local network instead of by the user.
#pragma once

#include "Module/ChainProcessor.h"
#include "Net/Broadcast.h"
#include "Net/Client.h"
#include "Net/KorvelProtocol.h"
#include "Preset/PresetManager.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <deque>

class KorvelAudioProcessor : public ChainProcessor,
                             public ParameterManager::CallbackListener,
                             public Net::KorvelProtocol::Listener,
                             public Net::Client::Listener
{
public:
    /** The host's thread (the message thread, or the plug-in's own until a host attaches). */
    KorvelAudioProcessor();
    ~KorvelAudioProcessor() override;

    const juce::String getName() const override;
    juce::AudioProcessorEditor* createEditor() override;

    /** Deferred parameter listener: a Follower forwards nothing. */
    void parameterChanged (juce::String parameterID) override;

    // The Leader's messages, from the connection on the message thread. Each is queued and
    // applied in arrival order by one job, after the connection's delivery has returned.
    void onFullState (const juce::MemoryBlock& state) override;
    void onGlobalParameter (const juce::String& parameterID, float plainValue) override;
    void onModuleParameter (int slot, int parameterIndex, float normalisedValue) override;
    void onMoveModule (int from, int to) override;
    void onRemoveModule (int slot) override;
    void onInsertModule (int slot, bool replaced, const juce::MemoryBlock& record) override;
    void onModuleState (int slot, const juce::MemoryBlock& record) override;
    void onListName (const juce::String& name) override;
    void onMacroMapping (int row, int macro, int moduleLetter, int parameterIndex) override;
    void onUnlinkAll() override;

    // The course of the link. Message thread.
    void linking (int group) override;
    void linkFailed() override;
    void linked (int group) override;
    void unlinked (bool manual, bool relinking) override;

    /** Message thread. Records the group linked or linking to (-1: unlinked) and tells the
        module manager's listeners whether the Follower is linked. */
    void setLinkedGroup (int group);

    Net::Client& getClient() { return client; }
    Net::Broadcast& getRegistry() { return registry; }
    /** Message thread, but for the two groups: any thread. */
    int getConnectedGroup() const { return connectedGroup.load(); }
    int getLastConnectedGroup() const { return lastConnectedGroup; }
    int getRequestedGroup() const { return requestedGroup.load(); }
    bool isSynced() const { return synced; }

private:
    /** The saved state "A": the group when linked or linking, otherwise the child "P". */
    void writeState (juce::XmlElement& root) override;
    /** Only while unlinked: a linked Follower keeps what its Leader gave it. */
    const juce::XmlElement* hostParametersOf (const juce::XmlElement& root) override;
    void applyState (const juce::XmlElement& root) override;
    /** Not one that holds no "P" and a group outside 1..15 (reported): it would change nothing. */
    bool isRestorable (const juce::XmlElement& root) override;
    void stateRejected() override;
    /** Any thread. Neither linked nor linking. */
    bool isUnlinked() const;

    /** Message thread. Queues a received message behind those not yet applied. */
    void enqueue (std::function<void()> apply);
    void applyQueued();
    void dropQueued();
    void applyFullState (const juce::MemoryBlock& state);
    void applyRecord (int slot, bool replaced, const juce::MemoryBlock& block);

    const juce::Identifier lastNameId { "LastKorvelName" };

    Net::Client client;
    Net::Broadcast registry;
    // Written on the message thread only; a restore from a host's thread reads them.
    std::atomic<int> connectedGroup { -1 };
    int lastConnectedGroup = -1;
    std::atomic<int> requestedGroup { -1 };
    bool synced = false;

    // Received messages waiting for the one job that applies them, each with the link it came
    // over: a message of a link that has since gone is not applied to the next one.
    struct Queued
    {
        int link;
        std::function<void()> apply;
    };
    std::deque<Queued> inbox;
    bool applyPosted = false;
    int linkCount = 0;

    JUCE_DECLARE_WEAK_REFERENCEABLE (KorvelAudioProcessor)
    JUCE_DECLARE_NON_COPYABLE (KorvelAudioProcessor)
};
