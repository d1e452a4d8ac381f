// Owns what describes and holds the hosted plug-ins of one instance: the module tree
// "ModuleParamState" with its prefix letters and their host parameters, the chain the audio
// thread runs, the macro table and the known plug-ins, and the observers of them all.
#pragma once

#include "Module/KnownPlugins.h"
#include "Module/Limits.h"
#include "Module/MacroMappings.h"
#include "Module/PluginWindowFactory.h"
#include "Parameter/ParameterDescriptor.h"
#include "Parameter/ParameterManager.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>

class ModuleChain;
class ModuleMeter;
struct ModuleSlot;

class ModuleManager : public juce::ValueTree::Listener,
                      public juce::AudioProcessorListener,
                      public ParameterManager::CallbackListener
{
public:
    static constexpr int numSlots = Limits::numSlots;
    static constexpr int numMacros = Limits::numMacros;
    static constexpr int numMappingRows = Limits::numMappingRows;
    static constexpr int numFormats = Limits::numFormats;
    static constexpr int cacheWatchPeriodMs = KnownPlugins::cacheWatchPeriodMs;

    using Meter = ModuleMeter;
    using Slot = ModuleSlot;
    using MacroMappingRow = ::MacroMappingRow;
    using MacroMappingTable = ::MacroMappingTable;

    /** Every event has an empty default; each says the thread it arrives on. The known plug-ins'
        and the macro table's events come through their own listeners, which this one extends. */
    class Listener : public KnownPlugins::Listener,
                     public MacroMappings::Listener
    {
    public:
        ~Listener() override = default;
        /** Message thread, after stateRestored. */
        virtual void allModulesChanged() {}
        /** Message thread: a slot's plug-in came or went. */
        virtual void moduleChanged (int) {}
        /** Message thread, right after moduleChanged for a load. */
        virtual void moduleLoaded (int) {}
        /** Message thread (posted). */
        virtual void nameChanged (juce::String) {}
        /** Message thread (posted): a plug-in window's "Learn", with the module's letter code. */
        virtual void learnClicked (int) {}
        /** Message thread. */
        virtual void modulesSwapped (int, int) {}
        /** Message thread (posted). */
        virtual void unlinkFollowersRequested() {}
        /** Message thread. */
        virtual void stateRestored() {}
        /** The thread the hosted plug-in reported on: slot, parameter index, normalised value. */
        virtual void pluginParameterChanged (int, int, float) {}
        /** The thread the hosted plug-in reported on, never waiting: the slot's plug-in told of a
            change beside its parameters' reports (its program, anything else, or nothing named). */
        virtual void pluginStateChanged (int) {}
        /** Message thread. */
        virtual void moduleMoved (int, int) {}
        virtual void moduleRemoved (int) {}
        virtual void moduleInserted (int, bool, juce::ValueTree) {}
        virtual void moduleSyncRequested (int, juce::ValueTree) {}
    };

    /** Message thread (or the host's, before it attaches). Declares every host parameter with
        parameterManager. */
    ModuleManager (bool isLeader, juce::AudioProcessor& processor, ParameterManager& parameterManager, const juce::String& stateType);
    ~ModuleManager() override;

    /** Message thread. */
    void addListener (Listener* listener);
    void removeListener (Listener* listener);
    /** Any thread. The event reaches every listener later, on the message thread (nothing once
        the manager has gone). */
    void postToListeners (std::function<void (Listener&)> event);

    /** The six descriptors of a letter's host parameters, in declaration order:
        input gain, power, dry, wet, parallel, parallel menu. nullptr for anything but "A".."J". */
    const std::vector<ParameterDescriptor>* getParametersForPrefix (const juce::String& prefix) const;
    /** Message thread. The same for an occupied slot's module; nullptr for an empty slot. */
    const std::vector<ParameterDescriptor>* getParametersForSlot (int index) const;
    const juce::StringArray& getFreePrefixes() const { return freePrefixes; }
    /** The two bypass parameters: "bypass_param" (the Leader and its Followers) and
        "individual_bypass" (this instance only). */
    const ParameterDescriptor& getBypassDescriptor() const { return bypassDescriptor; }
    const ParameterDescriptor& getIndividualBypassDescriptor() const { return individualBypassDescriptor; }

    /** Message thread. The module tree, for saving. */
    const juce::ValueTree& getModuleTree() const { return moduleTree; }
    static constexpr std::uint32_t allSlots = (1u << numSlots) - 1;
    /** Message thread. Writes the own state of every loaded plug-in of those slots (bit i for
        slot i) into its record, and its current program beside it ("proc_program", when it has
        more than one): a VST2 bank as the framework writes it holds none, nor does the state of
        many a plug-in whose patch is its program, and a restore sets it before the state. */
    void storePluginStates (std::uint32_t which = allSlots);
    /** Message thread. The slots (bit i for slot i) whose plug-in's window is shown now. */
    std::uint32_t slotsWithWindowsShown() const;
    /** Message thread. Replaces the whole module tree: every record loads its plug-in with its
        stored state; records that cannot be loaded leave the tree. The chain switches to the new
        modules in one step once all are loaded and restored. A tree without a name leaves the
        list's name empty. */
    void setState (const juce::ValueTree& tree);
    /** Message thread. The list name, "Default" when unset. */
    juce::String getName() const;

    // Only a Follower uses these.
    /** Message thread. Empties the module list (every plug-in unloads) and the macro table;
        the name is the default again. */
    void resetState();
    /** Message thread. Takes a received record over the slot's own: its plug-in state is pushed
        into the running plug-in, nothing reloads. The slot keeps its index, letter and plug-in;
        a record for another plug-in, an empty slot or a slot outside 0..9 is refused (false). */
    bool replaceModuleState (int index, const juce::ValueTree& record);

    //==============================================================================
    // The module list. Message thread; indices are slots 0..9 (anything else is refused).
    // An operation that returns false has changed nothing and told nobody.
    /** A uid of 0 asks for the slot's removal and always succeeds. */
    bool addModule (int index, int uid);
    bool insertModule (int index, juce::ValueTree record);
    bool replaceModuleByUid (int index, int uid);
    /** Only a module is replaced, never an empty slot; the new one keeps the old letter or
        takes a free one. When its plug-in cannot be had the old module stays. */
    bool replaceModule (int index, juce::ValueTree record);
    /** Only a module is moved, never an empty slot. */
    bool moveModule (int from, int to);
    bool removeModule (int index);
    void swapModules (int a, int b);
    /** nameChanged follows once, also for the current name. */
    void setName (const juce::String& name);
    /** Message thread. Leader: the processor is asked to unlink every Follower. */
    void unlinkFollowers();
    /** Message thread. Every plug-in's state stored, then moduleSyncRequested per module. */
    void syncModules();

    /** Any thread. */
    int getNumModules() const;
    /** Message thread. */
    juce::ValueTree getModuleRecord (int index) const;
    juce::String getParamPrefix (int index) const;
    char getPrefixLetter (int index) const;
    int findModuleByPrefix (const juce::String& prefix) const;
    int findModuleByPrefixLetter (char letter) const;
    /** Message thread. The slot's plug-in, or nullptr. */
    juce::AudioPluginInstance* getInstance (int index) const;
    /** Message thread. The slot, or nullptr when it is empty. */
    const Slot* getSlot (int index) const;
    /** Any thread. The slot's meter, or nullptr. */
    std::shared_ptr<Meter> getMeter (int index) const;
    /** Any thread: a view of the meters opens (true) or closes (false); they measure only while
        one is open, each from silence when it opens. */
    void watchMeters (bool watching);
    /** Message thread. The module's description: name, descriptive name, format, category,
        manufacturer, version, file or identifier, unique id, true, the slot and the letter;
        void for an empty slot. */
    juce::var getModuleInfo (int index) const;
    /** Message thread. The names of the slot's plug-in's parameters (each up to 100 characters). */
    juce::StringArray getParameterNames (int index) const;
    /** Message thread. Posts learnClicked with the letter code: a plug-in window's "Learn". */
    void requestLearn (int letter);
    /** Message thread. Where the windows of the hosted plug-ins' editors come from; the factory
        outlives the manager. None: no window. */
    void setWindowFactory (PluginWindowFactory* factory) { windowFactory = factory; }
    /** Message thread. A window showing the slot's plug-in, titled with its name, " - " and the
        slot number from 1; its "Learn" posts learnClicked with the module's letter. The caller
        owns it; when the plug-in goes first (unloaded, or the manager destroyed) the window
        releases it beforehand. nullptr for an empty slot or without a factory. */
    std::unique_ptr<PluginWindowFactory::Window> createPluginWindow (int index);

    /** Message thread. Reloads the known-plug-in list from the plug-in cache (one that is
        missing or unreadable leaves the list as it is) and announces it; with rescanAll, starts
        a scan of every file instead ("Rescan All"). */
    void reloadKnownPlugins (bool rescanAll);
    /** Message thread. Starts a scan of the files not yet known or ignored ("Rescan New"). */
    void scanForNewPlugins();
    /** Any thread. Whether this instance's scan runs, and the editor's "Cancel" of it. */
    bool isScanning() const { return knownPlugins.isScanning(); }
    void abortScan() { knownPlugins.abortScan(); }
    /** Any thread. A copy of the known-plug-in list. */
    juce::Array<juce::PluginDescription> getKnownPlugins() const;

    /** Any thread: the folders to scan for format index 0 (VST), 1 (VST3) and 2. */
    void setSearchPath (int formatIndex, const juce::FileSearchPath& path);
    juce::FileSearchPath getSearchPath (int formatIndex) const;

    /** The host's thread while it does not process. */
    void prepareToPlay (float sampleRate, int blockSize);
    /** Audio thread. */
    void process (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, juce::AudioPlayHead* playHead);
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
    int getMacroLearnRow() const { return macroMappings.getLearnRow(); }

    /** Immediate parameter listener (any thread): applies a macro that moved. */
    void parameterChanged (juce::String parameterID) override;

    /** The module tree's listener (message thread): the list name. */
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
    void declareParameters();
    /** Message thread. A slot with the plug-in of a known unique id, prepared for the chain
        (and with its record's stored state when restoring); nullptr when it cannot be made. */
    std::shared_ptr<Slot> makeSlot (int uid, char letter, const juce::ValueTree& record, bool restoreState);
    /** Message thread. A record of the tree's kind, loaded into its slot before it enters the
        tree; false (and the tree unchanged) when its slot, letter or plug-in cannot be had. */
    bool admit (juce::ValueTree record, bool restoreState);
    /** Message thread. A record whose slot is free and whose letter is free or was just given
        back enters the list with its prepared slot. */
    void install (juce::ValueTree record, std::shared_ptr<Slot> slot);
    /** Message thread. The slot leaves the list being edited (the chain follows when the
        operation publishes); its plug-in goes once no reader can reach it. */
    void unloadModule (int index);
    /** Message thread. A record has entered slot index: the chain runs it from now on. */
    void loaded (int index);
    void unloadAllModules();
    /** Message thread, after unloadAllModules: no records, no properties but those given, every
        letter free. */
    void emptyModuleTree (const juce::ValueTree& properties);
    void restorePluginState (int index);
    /** Message thread. The record's stored state (and program) into the slot's plug-in. */
    void applyStoredState (Slot& slot, const juce::ValueTree& record);
    /** Message thread. The chain the audio thread runs becomes the list as it stands. */
    void publish();
    void updateLatency();
    int parameterCountOfLetter (int letter) const;
    void sortFreePrefixes();
    int lastOccupiedBelow (int index) const;
    juce::ValueTree makeRecord (int index, const juce::String& letter, int uid);
    /** Takes a slot's record (and its mapping rows) out of the tree and unloads the slot. */
    void removeRecordOf (int index);
    void setPluginListeners();
    /** Message thread. Every window still open on that plug-in (every one for nullptr) lets go
        of it. */
    void releaseWindows (const juce::AudioPluginInstance* instance);
    /** Any thread. */
    void postNameChanged();

    juce::AudioProcessor& processor;
    ParameterManager& parameterManager;
    const juce::String stateType;

    ParameterDescriptor bypassDescriptor, individualBypassDescriptor;
    std::vector<std::vector<ParameterDescriptor>> prefixParameters;
    juce::StringArray freePrefixes;

    juce::ListenerList<Listener> listeners;
    // The listeners that hosted plug-ins' reports reach on their own threads: replaced whole on
    // the message thread and read under a chain reader, so a report never waits.
    std::atomic<const std::vector<Listener*>*> pluginListeners { nullptr };
    std::shared_ptr<const std::vector<Listener*>> pluginListenersOwner;

    // Before the slots: the plug-in formats outlive every instance made with them.
    KnownPlugins knownPlugins;
    juce::ValueTree moduleTree;
    // The list as the message thread edits it; the chain gets a copy after each change.
    std::array<std::shared_ptr<Slot>, numSlots> slots;
    std::unique_ptr<ModuleChain> chain;
    MacroMappings macroMappings;

    PluginWindowFactory* windowFactory = nullptr;
    /** The windows made for the plug-ins, with the plug-in each shows; their owners may delete
        them at any time. */
    std::vector<std::pair<const juce::AudioPluginInstance*, juce::WeakReference<PluginWindowFactory::Window>>> windows;

    JUCE_DECLARE_WEAK_REFERENCEABLE (ModuleManager)
};
