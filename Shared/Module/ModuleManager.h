// Owns what describes and holds the hosted plug-ins of one instance: the module tree
// "ModuleParamState", the prefix letters and their host parameters, and the observers.
#pragma once

#include "Module/DelayRing.h"
#include "Module/FileWatcher.h"
#include "Scan/Sondrak.h"
#include "Module/SmoothedGain.h"
#include "Module/SmootherGeneric.h"
#include "Parameter/ParameterDescriptor.h"
#include "Parameter/ParameterManager.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_dsp/juce_dsp.h>

class ModuleManager : public juce::ValueTree::Listener,
                      public juce::AudioProcessorListener,
                      public ParameterManager::CallbackListener,
                      private Sondrak::Listener
{
public:
    static constexpr int numSlots = 10;
    static constexpr int numMacros = 10;
    static constexpr int numMappingRows = 25;
    static constexpr int numFormats = 3;
    /** How often every instance looks whether the plug-in cache was rewritten. */
    static constexpr int cacheWatchPeriodMs = 2000;

    /** A slot's level meter (defined in ModuleMeter.h). */
    class Meter;

    /** One row of the macro table: which macro moves which parameter of which module. */
    struct MacroMappingRow
    {
        juce::int32 globalParameter = -1; // macro 0..9 ("Param1".."Param10"), -1 unset
        juce::int32 pluginInstance = -1;  // the module's letter as a character code ('A' 65 .. 'J' 74), -1 unset
        juce::int32 pluginParameter = -1; // index in the hosted plug-in's getParameters(), -1 unset

        bool isActive() const { return pluginInstance > 0 && pluginParameter >= 0 && juce::isPositiveAndBelow (globalParameter, numMacros); }
        bool operator== (const MacroMappingRow& other) const
        {
            return globalParameter == other.globalParameter && pluginInstance == other.pluginInstance && pluginParameter == other.pluginParameter;
        }
        bool operator!= (const MacroMappingRow& other) const { return ! operator== (other); }
    };
    using MacroMappingTable = std::array<MacroMappingRow, numMappingRows>;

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
        virtual void macroMappingsChanged (MacroMappingTable) {}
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

    /** The longest latency a slot's dry path and the bypass path make up for, in samples. */
    static constexpr int maxDryDelay = 48000 - 1;
    static constexpr int maxBypassDelay = 96000 - 1;

    /** One module slot; the audio thread reads it under the slots read lock. */
    struct Slot
    {
        Slot();

        std::unique_ptr<juce::AudioPluginInstance> instance;
        std::shared_ptr<Meter> meter;
        juce::String name;
        juce::AudioBuffer<float> dryBuffer;
        std::vector<float> inputMagnitudes; // the meter's input side, until the output is known
        SmoothedGain dryGain, wetGain, inputGain;
        DelayRing dryDelay { maxDryDelay };
        bool pending = false;

        // The module's letter and its host parameters' values, for the audio thread.
        char letter = 0;
        std::atomic<float>* inputDb = nullptr;
        std::atomic<float>* power = nullptr;
        std::atomic<float>* dryDb = nullptr;
        std::atomic<float>* wetDb = nullptr;
        std::atomic<float>* parallel = nullptr;

        bool isOccupied() const { return instance != nullptr && ! pending; }
    };

    /** Message thread. Declares every host parameter with parameterManager. */
    ModuleManager (bool isLeader, juce::AudioProcessor& processor, ParameterManager& parameterManager, const juce::String& stateType);
    ~ModuleManager() override;

    /** Message thread. */
    void addListener (Listener* listener);
    void removeListener (Listener* listener);
    /** Any thread. The event reaches every listener later, on the message thread (nothing once
        the manager has gone). */
    void postToListeners (std::function<void (Listener&)> event);
    void notifyGroupChanged (int group);

    /** The six descriptors of a letter's host parameters, in declaration order:
        input gain, power, dry, wet, parallel, parallel menu. nullptr for anything but "A".."J". */
    const std::vector<ParameterDescriptor>* getParametersForPrefix (const juce::String& prefix) const;
    const juce::StringArray& getFreePrefixes() const { return freePrefixes; }

    /** Message thread. The module tree, for saving. */
    const juce::ValueTree& getModuleTree() const { return moduleTree; }
    /** Message thread. Writes every loaded plug-in's own state into its record. */
    void storePluginStates();
    /** Message thread. Replaces the whole module tree: every record loads its plug-in with its
        stored state; records that cannot be loaded leave the tree. */
    void setState (const juce::ValueTree& tree);
    /** Message thread. The list name, "Default" when unset. */
    juce::String getName() const;

    // Only a Follower uses these.
    /** Message thread. Empties the module list (every plug-in unloads) and the macro table. */
    void resetState();
    /** Message thread. Takes a received record over the slot's own: its plug-in state is pushed
        into the running plug-in, nothing reloads. The slot keeps its index, letter and plug-in;
        a record for another plug-in, an empty slot or a slot outside 0..9 is refused (false). */
    bool replaceModuleState (int index, const juce::ValueTree& record);

    //==============================================================================
    // The module list. Message thread; indices are slots 0..9 (anything else is refused).
    bool addModule (int index, int uid);
    bool insertModule (int index, juce::ValueTree record);
    bool replaceModuleByUid (int index, int uid);
    bool replaceModule (int index, juce::ValueTree record);
    bool moveModule (int from, int to);
    bool removeModule (int index);
    void swapModules (int a, int b);
    void setName (const juce::String& name);

    /** Any thread. */
    int getNumModules() const;
    /** Message thread. */
    juce::ValueTree getModuleRecord (int index) const;
    juce::String getParamPrefix (int index) const;
    char getPrefixLetter (int index) const;
    int findModuleByPrefix (const juce::String& prefix) const;
    /** Message thread. The slot's plug-in, or nullptr. */
    juce::AudioPluginInstance* getInstance (int index) const;
    /** Any thread. The slot's meter, or nullptr. */
    std::shared_ptr<Meter> getMeter (int index) const;

    /** Message thread. Reloads the known-plug-in list from the plug-in cache and announces it;
        with rescanAll, starts a scan of every file instead ("Rescan All"). */
    void reloadKnownPlugins (bool rescanAll);
    /** Message thread. Starts a scan of the files not yet known or ignored ("Rescan New"). */
    void scanForNewPlugins();
    /** Any thread. A copy of the known-plug-in list. */
    juce::Array<juce::PluginDescription> getKnownPlugins() const;

    /** Any thread: the folders to scan for format index 0 (VST), 1 (VST3) and 2. */
    void setSearchPath (int formatIndex, const juce::FileSearchPath& path);
    juce::FileSearchPath getSearchPath (int formatIndex) const;

    /** The host's thread while it does not process. */
    void prepareToPlay (float sampleRate, int blockSize);
    /** Audio thread. */
    void setPlayHead (juce::AudioPlayHead* playHead);
    void process (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi);
    /** Any thread: the sum of the hosted plug-ins' latencies, in samples. */
    int getTotalLatency() const;

    //==============================================================================
    // Macro mappings. Rows name their module by letter, so they follow it through moves.

    /** Message thread. Writes row 0..24; with force false a -1 leaves that field as it is.
        Out-of-range rows, macros, letters or parameter indices are refused. */
    void setMacroMapping (int row, int macro, int letter, int parameter, bool force);
    /** Message thread. The rows as stored in the module tree. */
    MacroMappingTable getMacroMappings() const;
    /** Message thread. Starts learning row 0..24, or cancels with -1. */
    void setMacroLearnRow (int row);
    /** Any thread. The row being learned, -1 for none. */
    int getMacroLearnRow() const { return learningRow.load(); }

    /** Immediate parameter listener (any thread): applies a macro that moved. */
    void parameterChanged (juce::String parameterID) override;

    // The module tree's listener (message thread).
    void valueTreeChildAdded (juce::ValueTree& parent, juce::ValueTree& child) override;
    void valueTreeChildRemoved (juce::ValueTree& parent, juce::ValueTree& child, int index) override;
    void valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property) override;

    // The hosted plug-ins' listener (their threads).
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override;
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override;

    const bool isLeader;
    /** A Follower linked or linking: its Leader moves the hosted parameters, so macros and the
        reverse mapping stay still. Written on the message thread, read on any. Never set in a
        Leader. */
    std::atomic<bool> linked { false };

private:
    // The scanning client's reports, on the message thread.
    void scanProgress (juce::String formatName, float progress) override;
    void scanFinished (juce::Array<juce::PluginDescription> found, bool success) override;
    /** Message thread. Starts the scan; a request that does not start (another scan runs on
        the machine) ends at once as a failed scan, so that whoever shows its progress stops. */
    void startScan (juce::Array<juce::PluginDescription> knownToSkip, bool rescanAll);

    void declareParameters();
    bool loadModule (int index, int uid, char letter);
    bool knowsPlugin (int uid) const;
    void unloadModule (int index);
    void unloadAllModules();
    /** Message thread, after unloadAllModules: no records, no properties but those given, every
        letter free. */
    void emptyModuleTree (const juce::ValueTree& properties);
    void configureInstance (juce::AudioPluginInstance& instance);
    void restorePluginState (int index);
    void updateLatency();
    /** Message thread. */
    void removeMacroMappings (int letter);
    void rebuildMacroMappings (bool prune);
    bool readMacroRow (const juce::ValueTree& child, int& row, MacroMappingRow& values) const;
    int parameterCountOfLetter (int letter) const;
    void postMacroMappingsChanged();
    /** Any thread (the thread that moved the macro). */
    void applyMacro (const juce::String& parameterID);
    /** The reporting plug-in's thread, under the slots read lock. */
    void reverseMapping (const Slot& slot, int parameterIndex, float newValue);
    void sortFreePrefixes();
    int lastOccupiedBelow (int index) const;
    /** Any thread. The slots read lock, taken; false (and not taken) off the message thread when a writer holds it. */
    bool enterSlotsReadUnlessBusy() const;
    juce::ValueTree makeRecord (int index, const juce::String& letter, int uid);
    /** Takes a slot's record (and its mapping rows) out of the tree, which unloads the slot. */
    void removeRecordOf (int index);
    void processSlot (Slot& slot, int numSamples, juce::MidiBuffer& midi);
    template <typename Event> void post (Event event);

    juce::AudioProcessor& processor;
    ParameterManager& parameterManager;
    const juce::String stateType;

    ParameterDescriptor bypassDescriptor, individualBypassDescriptor;
    std::vector<std::vector<ParameterDescriptor>> prefixParameters;
    std::vector<ParameterDescriptor> macroDescriptors;
    // The rows' limit identifiers, made once: the audio thread must not build strings.
    std::array<juce::String, numMappingRows> rowMinIds, rowMaxIds;
    juce::StringArray freePrefixes;

    // Raised on the message thread, read by the audio thread.
    std::atomic<int> maxInputChannels { 0 }, maxOutputChannels { 0 };
    juce::AudioBuffer<float> workBuffer, stereoView;
    SmootherGeneric<float> bypassSmoother;
    DelayRing bypassDelay { maxBypassDelay };
    std::atomic<int> bypassDelaySamples { 0 }; // set by latency changes, applied by the audio thread
    bool restoreOnLoad = false;
    // Non-zero while Korvel itself writes into a plug-in, so the reports that causes are not
    // taken for the user's touch. A depth, not a flag: several threads may write at once.
    std::atomic<int> restoringState { 0 };

    juce::AudioPluginFormatManager formatManager;
    juce::Array<juce::PluginDescription> knownPlugins;
    mutable juce::ReadWriteLock knownPluginsLock;
    std::unique_ptr<Sondrak> scanner;
    std::unique_ptr<FileWatcher> cacheWatcher;

    float sampleRate = 48000.0f;
    int blockSize = 32;

    juce::ListenerList<Listener> listeners;
    mutable juce::ReadWriteLock slotsLock;
    std::array<std::unique_ptr<Slot>, numSlots> slots;
    juce::ValueTree moduleTree;

    // Written under the slots write lock, read under the read lock on any thread.
    MacroMappingTable macroMappings;
    std::atomic<int> learningRow { -1 };
    // Only ever tried: keeps macro application and the reverse mapping of different threads from
    // interleaving, and admits the same thread again (the reverse mapping re-applies the macro).
    juce::CriticalSection callbackLock;

    JUCE_DECLARE_WEAK_REFERENCEABLE (ModuleManager)
};
