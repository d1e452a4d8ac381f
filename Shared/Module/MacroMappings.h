// The macro table: up to 25 rows in the module tree, each letting one of the ten macros move one
// parameter of one module between its row's min and max, and a module's touch move the macro back.
#pragma once

#include "Module/MacroMappingRow.h"
#include "Parameter/ParameterDescriptor.h"
#include "Parameter/ParameterManager.h"

#include <juce_data_structures/juce_data_structures.h>

#include <atomic>
#include <functional>

class ModuleChain;

class MacroMappings
{
public:
    class Listener
    {
    public:
        virtual ~Listener() = default;
        /** Message thread (posted). The row being learned, -1 when learning ended. */
        virtual void macroLearnChanged (int) {}
        /** Message thread (posted). The rows as the tree holds them when the job runs. */
        virtual void macroMappingsChanged (MacroMappingTable) {}
        /** Message thread. One row as it stands after setMacroMapping: row, macro, letter code,
            parameter index. */
        virtual void macroMappingChanged (int, int, int, int) {}
    };

    /** parameterCount: the number of parameters of the module holding a letter code, -1 when no
        module holds it; moduleCount: the modules loaded (both message thread). */
    MacroMappings (juce::ValueTree& moduleTree, ModuleChain& chain, ParameterManager& parameters,
                   const std::atomic<bool>& linked, std::function<int (int)> parameterCount, std::function<int()> moduleCount);
    ~MacroMappings();

    /** Message thread, once: the ten macros and the rows' limits, in that order. */
    void declareParameters();

    /** Message thread. */
    void addListener (Listener* listener);
    void removeListener (Listener* listener);

    /** Message thread. Writes row 0..24; with force false a -1 leaves that field as it is.
        Out-of-range rows, macros, letters or parameter indices are refused. macroMappingChanged
        is raised once per loaded module. */
    void setMacroMapping (int row, int macro, int letter, int parameter, bool force);
    /** Message thread. The rows as stored in the module tree. */
    MacroMappingTable getMacroMappings() const;
    /** Message thread. The table the chain runs, rebuilt from the tree; with prune, the rows a
        restore brought for modules that did not load leave the tree. */
    void rebuild (bool prune);
    /** Message thread. The rows of a letter code (-1: every row) leave the tree. */
    void remove (int letter);
    /** Message thread. The table the next published chain carries. */
    const MacroMappingTable& getTable() const { return table; }
    /** Message thread (posted). */
    void postMappingsChanged();

    /** Message thread. Starts learning row 0..24, or cancels with -1. */
    void setLearnRow (int row);
    /** Any thread. The row being learned, -1 for none. */
    int getLearnRow() const { return learningRow.load(); }

    /** Any thread (the thread that moved the macro). */
    void applyMacro (const juce::String& parameterID);
    /** The reporting plug-in's thread: a module's own touch of one of its parameters, learned
        or mapped back onto its macro. */
    void pluginParameterTouched (int letter, int parameterIndex, float newValue);

    /** Any thread. While one lives, reports from a plug-in are Korvel's own writes: neither
        learned nor mapped back. */
    struct OwnWrite
    {
        explicit OwnWrite (MacroMappings& m) : owner (m) { ++owner.ownWrites; }
        ~OwnWrite() { --owner.ownWrites; }
        MacroMappings& owner;
    };

private:
    bool readRow (const juce::ValueTree& child, int& row, MacroMappingRow& values) const;
    /** Message thread. The chain runs the rebuilt table from its next block on. */
    void publishTable();

    juce::ValueTree& moduleTree;
    ModuleChain& chain;
    ParameterManager& parameterManager;
    const std::atomic<bool>& linked;
    std::function<int (int)> parameterCount;
    std::function<int()> moduleCount;

    std::vector<ParameterDescriptor> macroDescriptors;
    // The rows' limit identifiers, made once: the audio thread must not build strings.
    std::array<juce::String, Limits::numMappingRows> rowMinIds, rowMaxIds;

    MacroMappingTable table; // message thread; the chain carries a copy
    std::atomic<int> learningRow { -1 };
    // A depth, not a flag: several threads may write into plug-ins at once.
    std::atomic<int> ownWrites { 0 };
    // Only ever tried: keeps macro application and the reverse mapping of different threads from
    // interleaving, and admits the same thread again (the reverse mapping re-applies the macro).
    juce::CriticalSection callbackLock;
    juce::ListenerList<Listener> listeners;

    JUCE_DECLARE_WEAK_REFERENCEABLE (MacroMappings)
    JUCE_DECLARE_NON_COPYABLE (MacroMappings)
};
