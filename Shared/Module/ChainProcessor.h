// What the Leader's and the Follower's processors share: the buses, the host parameters, the
// module chain that processes the audio, the settings, the saved state's round trip through the
// host, and the framework's calls neither uses.
#pragma once

#include "Module/ModuleManager.h"
#include "Parameter/ParameterManager.h"
#include "Preferences/Preferences.h"
#include "Platform/SavedState.h"
#include "Preset/PresetManager.h"

#include <juce_audio_processors/juce_audio_processors.h>

class ChainProcessor : public juce::AudioProcessor,
                       public PresetManager::Serializer,
                       private juce::ValueTree::Listener,
                       private ModuleManager::Listener
{
public:
    /** The host's thread (the message thread, or the plug-in's own until a host attaches).
        Declares every host parameter; the caller adds its listeners and finalizes them. */
    ChainProcessor (bool isLeader, const juce::Identifier& stateRootType);
    ~ChainProcessor() override;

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

    /** Any thread, waiting for the message thread a moment at most (SavedState::askWaitMs). A
        state restored whose rest has not been applied yet is what the host gets back; otherwise
        the model as the message thread last captured it (now, when called there or when it
        answers in time), with the host parameters as they are. */
    void getStateInformation (juce::MemoryBlock& destination) override;
    /** Any thread. Decoded and checked on the calling thread; the host parameters it brings
        are set before this returns, the rest (hosted plug-ins, registration, link) is applied
        on the message thread: at once there, otherwise just after. */
    void setStateInformation (const void* data, int sizeInBytes) override;

    /** Message thread. The host parameters' and the module list's trees, into and out of a
        saved state's or preset's element. */
    bool serialize (juce::XmlElement* element) override;
    bool deserialize (juce::XmlElement* element) override;

    ParameterManager& getParameterManager() { return parameters; }
    ModuleManager& getModuleManager() { return *moduleManager; }
    Preferences& getPreferences() { return preferences; }

protected:
    /** Message thread. Fills the saved state's root element (the plug-in states are stored in
        the module records beforehand); without the trees, only what lies beside them. */
    virtual void writeState (juce::XmlElement& root, bool withTrees) = 0;
    /** Any thread: the restoring one. The parameter tree that a restore sets at once, or nullptr
        when it sets no host parameter. */
    virtual const juce::XmlElement* hostParametersOf (const juce::XmlElement& root) = 0;
    /** Message thread. The rest of a restore, after its host parameters were set. */
    virtual void applyState (const juce::XmlElement& root) = 0;
    /** Any thread: the restoring one. Whether a state of this processor's root would change
        anything; one that would not is ignored at once and never becomes pending. */
    virtual bool isRestorable (const juce::XmlElement& root);
    /** Any thread. A restore whose root is not this processor's is ignored; told here. */
    virtual void stateRejected() {}

    /** Message thread. A restore's child "P" beyond its host parameters: the parameter tree
        (each parameter keeping its value) and then the module list, reloading the modules. */
    void restoreTrees (const juce::XmlElement& child);
    /** The constructing thread, last in the derived constructor (before it posts anything):
        the first capture of the model for saves off the message thread, which from then on
        follows every change of it. */
    void startSaving();
    /** Any thread, first thing in the derived destructor: no restore or job posted by this class
        reaches the processor after it. */
    void stopPostedWork();
    /** Any thread. Runs on the message thread: now when called there, otherwise posted (and
        dropped once this processor has gone). */
    void onMessageThread (std::function<void (ChainProcessor&)> work);

    const juce::Identifier presetChildId { "P" }, moduleStateId { "ModuleParamState" }, paramStateId { "ParamState" };
    const juce::Identifier stateRootId;

    ParameterManager parameters;
    std::unique_ptr<ModuleManager> moduleManager;
    Preferences preferences;

private:
    std::unique_ptr<juce::XmlElement> decodeState (const void* data, size_t size);
    /** Message thread. The whole saved state's element, the plug-ins of those slots (bit i for
        slot i) asked for their own states first. */
    std::unique_ptr<juce::XmlElement> captureState (std::uint32_t askPlugins);
    /** Any thread. A captured element with every host parameter's value as it is now. */
    void encodeState (const juce::XmlElement& captured, juce::MemoryBlock& destination);
    /** Message thread. Whether the model beside its trees is no longer what was captured. */
    bool differsFromCapture (const juce::XmlElement& captured);
    void applyHostParameters (const juce::XmlElement& root);

    // The module tree's changes (message thread) and the hosted plug-ins' reports (their
    // threads, never waiting): a capture follows.
    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override { treeChanged(); }
    void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) override { treeChanged(); }
    void valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree&, int) override { treeChanged(); }
    void valueTreeChildOrderChanged (juce::ValueTree&, int, int) override { treeChanged(); }
    void pluginParameterChanged (int slot, int, float) override { savedState.pluginsChanged (1u << slot); }
    void pluginStateChanged (int slot) override { savedState.pluginsChanged (1u << slot); }
    void treeChanged();

    SavedState savedState;
    juce::ValueTree watchedModules;
    bool storingPluginStates = false; // message thread
    juce::WeakReference<ChainProcessor> self;

    JUCE_DECLARE_WEAK_REFERENCEABLE (ChainProcessor)
    JUCE_DECLARE_NON_COPYABLE (ChainProcessor)
};
