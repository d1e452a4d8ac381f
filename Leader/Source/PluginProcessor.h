// The Leader plug-in's processor: presents the plug-in to the host and owns the whole engine.
#pragma once

#include "Module/ChainProcessor.h"
#include "Net/Server.h"
#include "Preset/PresetManager.h"

#include <juce_audio_processors/juce_audio_processors.h>

class KorvelAudioProcessor : public ChainProcessor,
                             public ParameterManager::CallbackListener,
                             public Net::Server::Listener,
                             public ModuleManager::Listener
{
public:
    /** The host's thread (the message thread, or the plug-in's own until a host attaches). */
    KorvelAudioProcessor();
    ~KorvelAudioProcessor() override;

    const juce::String getName() const override;
    juce::AudioProcessorEditor* createEditor() override;

    /** Deferred parameter listener: audio thread, start of a block. Sends GlobalParameter
        without waiting or allocating. */
    void parameterChanged (juce::String parameterID) override;
    /** Message thread. */
    void connectionAdded (int connectionIndex) override;

    // The module manager's events that the Followers must hear of. Message thread, except
    // pluginParameterChanged: the reporting plug-in's thread, which it must not hold up.
    void nameChanged (juce::String name) override;
    void unlinkFollowersRequested() override;
    void stateRestored() override;
    void pluginParameterChanged (int slot, int parameterIndex, float value) override;
    void moduleMoved (int from, int to) override;
    void moduleRemoved (int index) override;
    void moduleInserted (int index, bool replaced, juce::ValueTree record) override;
    void moduleSyncRequested (int index, juce::ValueTree record) override;
    void macroMappingChanged (int row, int macro, int moduleLetter, int parameterIndex) override;

    /** Retries a failed server start every 5000 ms until a start succeeds or it is cancelled. */
    class Retry : public juce::Timer
    {
    public:
        ~Retry() override;
        /** Message thread. */
        void timerCallback() override;
        /** Message thread: the editor's "Cancel". No more retries; the group shown becomes none. */
        void cancel();

        juce::CriticalSection lock;
        std::function<void()> retryCallback, cancelCallback;

    private:
        /** Stops the timer and calls one of the two callbacks, outside the lock. */
        void stopAndCall (std::function<void()> Retry::*which);
    };

    /** Message thread. Starts the server (always with force, otherwise only when it is not
        registered) and enters the Leader in the registry: in that group with that name when
        both are given, otherwise in the lowest free group. A failed start is reported to the
        module manager's listeners as serverError and retried every 5000 ms. */
    bool startServer (int group, const juce::String& name, bool force);
    /** Message thread: the editor's group menu (1..15). */
    bool setGroup (int group);
    /** Message thread. The full state to one connection, or to all with -1. */
    void sendFullState (int connectionIndex);

    PresetManager& getPresetManager() { return presetManager; }
    Net::Server& getServer() { return server; }
    Retry& getRetry() { return retry; }

    static constexpr int startUpDelayMs = 500;
    static constexpr int retryIntervalMs = 5000;

private:
    /** The saved state "S": the registration, then the child "P" (preset name and trees). */
    void writeState (juce::XmlElement& root) override;
    const juce::XmlElement* hostParametersOf (const juce::XmlElement& root) override;
    void applyState (const juce::XmlElement& root) override;

    PresetManager presetManager;
    Net::Server server;
    Retry retry;
    int requestedGroup = -1;
    juce::String listName;
    bool startInProgress = false;

    JUCE_DECLARE_WEAK_REFERENCEABLE (KorvelAudioProcessor)
    JUCE_DECLARE_NON_COPYABLE (KorvelAudioProcessor)
};
