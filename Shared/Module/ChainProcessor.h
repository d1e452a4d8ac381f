// What the Leader's and the Follower's processors share: the buses, the host parameters, the
// module chain that processes the audio, the settings, and the framework's calls neither uses.
#pragma once

#include "Module/ModuleManager.h"
#include "Parameter/ParameterManager.h"
#include "Preferences/Preferences.h"
#include "Preset/PresetManager.h"

#include <juce_audio_processors/juce_audio_processors.h>

class ChainProcessor : public juce::AudioProcessor,
                       public PresetManager::Serializer
{
public:
    /** The host's thread (the message thread, or the plug-in's own until a host attaches).
        Declares every host parameter; the caller adds its listeners and finalizes them. */
    explicit ChainProcessor (bool isLeader);

    /** The host's thread while it does not process. */
    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    void releaseResources() override;
    /** Audio thread. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int) override;
    const juce::String getProgramName (int) override;
    void changeProgramName (int, const juce::String&) override;
    /** Mono or stereo, the same in and out; the sidechain as the host gives it. */
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;
    /** "individual_bypass": the host's own bypass switch then drives this instance's bypass,
        which no Leader moves, and the format wrappers add no parameter of their own. */
    juce::AudioProcessorParameter* getBypassParameter() const override;

    /** Message thread. The host parameters' and the module list's trees, into and out of a
        saved state's or preset's element. */
    bool serialize (juce::XmlElement* element) override;
    bool deserialize (juce::XmlElement* element) override;

    ParameterManager& getParameterManager() { return parameters; }
    ModuleManager& getModuleManager() { return *moduleManager; }
    Preferences& getPreferences() { return preferences; }

protected:
    const juce::Identifier presetChildId { "P" }, moduleStateId { "ModuleParamState" }, paramStateId { "ParamState" };

    ParameterManager parameters;
    std::unique_ptr<ModuleManager> moduleManager;
    Preferences preferences;

    JUCE_DECLARE_NON_COPYABLE (ChainProcessor)
};
