// Owns what describes and holds the hosted plug-ins of one instance: the module tree
// "ModuleParamState", the prefix letters and their host parameters, and the observers.
#pragma once

#include "Parameter/ParameterDescriptor.h"
#include "Parameter/ParameterManager.h"

#include <juce_audio_processors/juce_audio_processors.h>

class ModuleManager : public juce::ValueTree::Listener,
                      public ParameterManager::CallbackListener
{
public:
    static constexpr int numSlots = 10;
    static constexpr int numMacros = 10;
    static constexpr int numMappingRows = 25;
    static constexpr int numFormats = 3;

    /** A slot's level meter (defined in ModuleMeter.h). */
    class Meter;

    /** Every event has an empty default; see the raising operation for its thread. */
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void allModulesChanged() {}
        virtual void moduleChanged (int) {}
        virtual void moduleLoaded (int) {}
        virtual void knownPluginsChanged (juce::Array<juce::PluginDescription>) {}
        virtual void serverError (juce::String) {}
        virtual void groupError (juce::String) {}
        virtual void serverStarted() {}
        virtual void groupChanged (int) {}
        virtual void nameChanged (juce::String) {}
        virtual void learnClicked (int) {}
        virtual void macroLearnChanged (int) {}
        virtual void modulesSwapped (int, int) {}
        virtual void unlinkFollowersRequested() {}
        virtual void linkStateChanged (bool) {}
        virtual void macroMappingsChanged (juce::Array<juce::ValueTree>) {}
        virtual void scanStarted() {}
        virtual void scanFinished() {}
        virtual void scanProgress (juce::String, float) {}
        virtual void stateRestored() {}
        virtual void pluginParameterChanged (int, int, float) {}
        virtual void moduleMoved (int, int) {}
        virtual void moduleRemoved (int) {}
        virtual void moduleInserted (int, bool, juce::ValueTree) {}
        virtual void moduleSyncRequested (int, juce::ValueTree) {}
        virtual void macroMappingChanged (int, int, int, int) {}
    };

    /** Message thread. Declares every host parameter with parameterManager. */
    ModuleManager (bool isLeader, juce::AudioProcessor& processor, ParameterManager& parameterManager, const juce::String& stateType);
    ~ModuleManager() override;

    /** Message thread. */
    void addListener (Listener* listener);
    void removeListener (Listener* listener);

    /** The six descriptors of a letter's host parameters, in declaration order:
        input gain, power, dry, wet, parallel, parallel menu. nullptr for anything but "A".."J". */
    const std::vector<ParameterDescriptor>* getParametersForPrefix (const juce::String& prefix) const;
    const juce::StringArray& getFreePrefixes() const { return freePrefixes; }

    /** Message thread. The module tree, for saving. */
    const juce::ValueTree& getModuleTree() const { return moduleTree; }
    /** Message thread. Writes every loaded plug-in's own state into its record. */
    void storePluginStates();
    /** Message thread. Replaces the whole module tree. */
    void setState (const juce::ValueTree& tree);
    /** Message thread. The list name, "Default" when unset. */
    juce::String getName() const;

    /** Message thread: the folders to scan for format index 0 (VST), 1 (VST3) and 2. */
    void setSearchPath (int formatIndex, const juce::FileSearchPath& path);
    juce::FileSearchPath getSearchPath (int formatIndex) const;

    /** The host's thread while it does not process. */
    void prepareToPlay (float sampleRate, int blockSize);
    /** Audio thread. */
    void setPlayHead (juce::AudioPlayHead* playHead);
    void process (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi);
    /** Any thread: the sum of the hosted plug-ins' latencies, in samples. */
    int getTotalLatency() const;

    /** Immediate parameter listener (any thread). */
    void parameterChanged (juce::String parameterID) override;

    const bool isLeader;

private:
    void declareParameters();

    juce::AudioProcessor& processor;
    ParameterManager& parameterManager;
    const juce::String stateType;

    ParameterDescriptor bypassDescriptor, individualBypassDescriptor;
    std::vector<std::vector<ParameterDescriptor>> prefixParameters;
    std::vector<ParameterDescriptor> macroDescriptors;
    juce::StringArray freePrefixes;

    float sampleRate = 48000.0f;
    int blockSize = 32;
    std::atomic<juce::AudioPlayHead*> playHead { nullptr };

    juce::ListenerList<Listener> listeners;
    juce::ReadWriteLock slotsLock;
    std::array<juce::FileSearchPath, numFormats> searchPaths;
    juce::ValueTree moduleTree;

    JUCE_DECLARE_WEAK_REFERENCEABLE (ModuleManager)
};
