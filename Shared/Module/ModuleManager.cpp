/*
 * Keeps the list of modules. It holds a slot array of loaded plug-ins on the message thread, a
 * value tree with a record for each module (slot index, letter prefix, plug-in uid, stored state),
 * and the per-letter host parameters and macro table. A change edits the array and the tree first,
 * re-indexing records through swapModules. It then rebuilds the macro table and publishes one new
 * snapshot to the ModuleChain, so the audio thread changes over in one step. Letters come from
 * freePrefixes and go back there when a record is removed. Plug-in reports arrive on the plug-ins'
 * own threads and are matched to slots through a Reader on the published chain, not through the
 * array.
 */
#include "Module/ModuleManager.h"

#include "Module/ModuleChain.h"
#include "Module/ModuleMeter.h"
#include "Module/ModuleSlot.h"
#include "Parameter/ParameterTexts.h"
#include "Platform/Invariant.h"
#include "Platform/MessageThread.h"

namespace
{
// A two-state parameter whose default is 1 when on is true, else 0.
ParameterDescriptor boolDescriptor (const juce::String& id, const juce::String& name, bool on)
{
    ParameterDescriptor d;
    d.type = ParameterDescriptor::Bool;
    d.parameterID = id;
    d.name = name;
    d.defaultValue = on ? 1.0f : 0.0f;
    return d;
}

// A float parameter in dB over the shared level range, shown and parsed as level text.
ParameterDescriptor levelDescriptor (const juce::String& id, const juce::String& name, float defaultDb)
{
    ParameterDescriptor d;
    d.type = ParameterDescriptor::Float;
    d.parameterID = id;
    d.name = name;
    d.defaultValue = defaultDb;
    d.range = ParameterTexts::levelRange();
    d.stringFromValue = ParameterTexts::levelText;
    d.valueFromString = ParameterTexts::parseLevel;
    return d;
}

const juce::Identifier moduleType ("module"), nameProperty ("name"), indexProperty ("module_index"), uidProperty ("module_uid"),
    prefixProperty ("param_prefix"), stateProperty ("proc_state"), programProperty ("proc_program"), ignoreProperty ("ignore");

bool isSlotIndex (int index) { return juce::isPositiveAndBelow (index, ModuleManager::numSlots); }

// Slot i's letter is 'A' + i, e.g. slot 2 gives "C".
juce::String letterText (int index) { return juce::String::charToString ((juce::juce_wchar) ('A' + index)); }

/** The slot of the chain that runs that plug-in, or -1: one being loaded or unloaded. */
int slotOf (const ModuleChain::Snapshot& current, const juce::AudioProcessor* plugin)
{
    // Compares plug-in pointers in the published chain, so a plug-in that is in the array but not
    // yet published, or already unpublished, gives -1.
    for (int i = 0; i < ModuleManager::numSlots; ++i)
        if (current.slots[(size_t) i] != nullptr && current.slots[(size_t) i]->instance.get() == plugin)
            return i;
    return -1;
}
} // namespace

ModuleManager::ModuleManager (bool leader, juce::AudioProcessor& owner, ParameterManager& parameters, const juce::String& type)
    : isLeader (leader), processor (owner), parameterManager (parameters), stateType (type), moduleTree (juce::Identifier (type)),
      chain (std::make_unique<ModuleChain> (owner)),
      macroMappings (moduleTree, *chain, parameters, linked, [this] (int letter) { return parameterCountOfLetter (letter); },
                     [this]
                     {
                         // The module count handed to the macro table counts the message thread's
                         // slot array, which may run ahead of the published chain.
                         int count = 0;
                         for (auto& slot : slots)
                             count += slot != nullptr ? 1 : 0;
                         return count;
                     })
{
    // The first setPluginListeners publishes an empty listener list, so plug-in reports have a
    // list to read from the start.
    declareParameters();
    setPluginListeners();
    moduleTree.addListener (this);
}

ModuleManager::~ModuleManager()
{
    // Null releases every window's hold on its plug-in before the plug-ins go with the slots.
    releaseWindows (nullptr);
    moduleTree.removeListener (this);
    // Weak references to this manager, such as the one a plug-in window's learn callback holds,
    // read null from here on.
    masterReference.clear();
}

void ModuleManager::declareParameters()
{
    bypassDescriptor = boolDescriptor ("bypass_param", "Shared Bypass", false);
    individualBypassDescriptor = boolDescriptor ("individual_bypass", "Bypass", false);
    parameterManager.addParameter (bypassDescriptor);
    parameterManager.addParameter (individualBypassDescriptor);

    prefixParameters.clear();
    // Six parameters per slot in a fixed order, which makeSlot and addModule index by position: 0
    // input, 1 power, 2 dry, 3 wet, 4 parallel, 5 parallel menu. Each id starts with the slot's
    // letter, e.g. "C_wet".
    for (int i = 0; i < numSlots; ++i)
    {
        const auto letter = letterText (i);
        prefixParameters.push_back ({
            levelDescriptor (letter + "_in", letter + " input gain", 0.0f),
            boolDescriptor (letter + "_power", letter + " power", true),
            levelDescriptor (letter + "_dry", letter + " dry", ParameterTexts::silenceDb),
            levelDescriptor (letter + "_wet", letter + " wet", 0.0f),
            boolDescriptor (letter + "_parallel", letter + " parallel", false),
            boolDescriptor (letter + "_parallel_menu", letter + " parallel menu", false),
        });
        // Every letter starts free, in A-first order.
        freePrefixes.add (letter);
    }

    for (const auto& set : prefixParameters)
        for (const auto& descriptor : set)
            parameterManager.addParameter (descriptor);

    // The macros' parameters are declared after all the slots' parameters.
    macroMappings.declareParameters();
}

//==============================================================================
void ModuleManager::addListener (Listener* listener)
{
    if (listener == nullptr)
    {
        KORVEL_INVARIANT_FAILED ("null ModuleManager listener");
        return;
    }
    // The listener also joins the plug-in-list and macro listeners; then a new copy of the
    // listener list is published for plug-in threads.
    listeners.add (listener);
    knownPlugins.addListener (listener);
    macroMappings.addListener (listener);
    setPluginListeners();
}

void ModuleManager::removeListener (Listener* listener)
{
    listeners.remove (listener);
    knownPlugins.removeListener (listener);
    macroMappings.removeListener (listener);
    // The list is republished first, so a plug-in thread that starts reporting after this reads a
    // list without the listener; the wait below covers one that loaded the old list.
    setPluginListeners();
    // A plug-in's thread may be telling the listener of a change right now.
    chain->waitForReaders();
}

void ModuleManager::setPluginListeners()
{
    // An immutable copy of the listeners, stored as a raw pointer for plug-in threads to load
    // without a lock; the shared owner keeps it alive.
    auto next = std::make_shared<const std::vector<Listener*>> (listeners.getListeners().begin(), listeners.getListeners().end());
    pluginListeners.store (next.get());
    if (pluginListenersOwner != nullptr)
        chain->retire (std::const_pointer_cast<std::vector<Listener*>> (pluginListenersOwner));
    pluginListenersOwner = std::move (next);
}

void ModuleManager::postToListeners (std::function<void (Listener&)> event)
{
    // Runs later on the message thread with the manager passed in; the event is moved into the
    // job.
    MessageThread::post (*this, [event = std::move (event)] (ModuleManager& self) { self.listeners.call (event); });
}

void ModuleManager::requestLearn (int letter)
{
    postToListeners ([letter] (Listener& l) { l.learnClicked (letter); });
}

std::unique_ptr<PluginWindowFactory::Window> ModuleManager::createPluginWindow (int index)
{
    // Windows are made only on the message thread; off it the call is refused with a null result.
    if (! juce::MessageManager::existsAndIsCurrentThread())
    {
        KORVEL_INVARIANT_FAILED ("a plug-in window asked for off the message thread");
        return nullptr;
    }
    auto* slot = getSlot (index);
    const auto record = getModuleRecord (index);
    // No factory, an empty slot or a slot with no record gives no window.
    if (windowFactory == nullptr || slot == nullptr || slot->instance == nullptr || ! record.isValid())
        return nullptr;

    // The letter as a non-negative int through unsigned char, or 0 when the slot has no prefix.
    const int letter = (int) (unsigned char) getPrefixLetter (index);
    // The learn callback holds a weak reference, so a window that outlives the manager calls
    // nothing.
    juce::WeakReference<ModuleManager> weak (this);
    auto learn = [weak, letter]
    {
        if (auto* self = weak.get())
            self->requestLearn (letter);
    };
    auto window = windowFactory->createPluginWindow (slot->instance.get(), slot->name + " - " + juce::String (index + 1),
                                                     record, std::move (learn));
    if (window == nullptr)
        return nullptr;

    // Entries whose window is gone are pruned before the new pair of plug-in and window is
    // recorded.
    windows.erase (std::remove_if (windows.begin(), windows.end(), [] (const auto& w) { return w.second == nullptr; }),
                   windows.end());
    windows.emplace_back (slot->instance.get(), window.get());
    return window;
}

void ModuleManager::releaseWindows (const juce::AudioPluginInstance* instance)
{
    // Taken out first: a window that lets go may cause others to be made or deleted.
    std::vector<juce::WeakReference<PluginWindowFactory::Window>> going;
    // A null instance selects every entry; entries whose window has already gone are dropped in
    // any case.
    for (auto it = windows.begin(); it != windows.end();)
    {
        if (it->second == nullptr || instance == nullptr || it->first == instance)
        {
            going.push_back (it->second);
            it = windows.erase (it);
        }
        else
        {
            ++it;
        }
    }
    for (auto& window : going)
        if (auto* w = window.get())
            w->releasePlugin();
}

void ModuleManager::unlinkFollowers()
{
    if (! isLeader)
    {
        KORVEL_INVARIANT_FAILED ("a Follower has no Followers to unlink");
        return;
    }
    postToListeners ([] (Listener& l) { l.unlinkFollowersRequested(); });
}

const std::vector<ParameterDescriptor>* ModuleManager::getParametersForPrefix (const juce::String& prefix) const
{
    // The prefix's first character minus 'A' is the set's index, e.g. "C" gives 2; an empty or
    // out-of-range prefix is refused with null.
    const auto index = prefix.isEmpty() ? -1 : (int) prefix[0] - 'A';
    if (! juce::isPositiveAndBelow (index, (int) prefixParameters.size()))
    {
        KORVEL_INVARIANT_FAILED ("parameters asked for an unknown prefix");
        return nullptr;
    }
    return &prefixParameters[(size_t) index];
}

const std::vector<ParameterDescriptor>* ModuleManager::getParametersForSlot (int index) const
{
    if (getSlot (index) == nullptr)
        return nullptr;
    // Null for an empty slot, or for a slot with no record and so an empty prefix.
    return getParametersForPrefix (getParamPrefix (index));
}

//==============================================================================
void ModuleManager::sortFreePrefixes()
{
    // Sorted ignoring case, so freePrefixes[0], the letter addModule takes, is the lowest free
    // one.
    freePrefixes.sort (true);
}

int ModuleManager::getNumModules() const
{
    // Counts the published chain, not the slot array, so a module that is unloaded but not yet
    // unpublished still counts.
    const ModuleChain::Reader current (*chain);
    int count = 0;
    for (auto& slot : current->slots)
        count += slot != nullptr ? 1 : 0;
    return count;
}

juce::ValueTree ModuleManager::getModuleRecord (int index) const
{
    // The first record holding that index is returned; with none, an invalid tree.
    for (auto child : moduleTree)
        if (child.hasType (moduleType) && (int) child[indexProperty] == index)
            return child;
    return {};
}

juce::String ModuleManager::getParamPrefix (int index) const
{
    const auto record = getModuleRecord (index);
    return record.isValid() ? record[prefixProperty].toString() : juce::String();
}

char ModuleManager::getPrefixLetter (int index) const
{
    const auto prefix = getParamPrefix (index);
    return prefix.isEmpty() ? 0 : (char) prefix[0];
}

int ModuleManager::findModuleByPrefix (const juce::String& prefix) const
{
    for (int i = 0; i < numSlots; ++i)
        if (getParamPrefix (i) == prefix && prefix.isNotEmpty())
            return i;
    return -1;
}

int ModuleManager::findModuleByPrefixLetter (char letter) const
{
    return findModuleByPrefix (juce::String::charToString ((juce::juce_wchar) letter));
}

const ModuleManager::Slot* ModuleManager::getSlot (int index) const
{
    return isSlotIndex (index) ? slots[(size_t) index].get() : nullptr;
}

juce::AudioPluginInstance* ModuleManager::getInstance (int index) const
{
    const auto* slot = getSlot (index);
    return slot != nullptr ? slot->instance.get() : nullptr;
}

std::shared_ptr<ModuleManager::Meter> ModuleManager::getMeter (int index) const
{
    if (! isSlotIndex (index))
    {
        KORVEL_INVARIANT_FAILED ("meter of a slot outside 0..9");
        return {};
    }
    // Read from the published chain, so the meter returned is the one the audio thread feeds.
    const ModuleChain::Reader current (*chain);
    const auto& slot = current->slots[(size_t) index];
    return slot != nullptr ? slot->meter : nullptr;
}

void ModuleManager::watchMeters (bool watching)
{
    chain->watchMeters (watching);
}

juce::var ModuleManager::getModuleInfo (int index) const
{
    const auto* instance = getInstance (index);
    if (instance == nullptr)
        return {};

    juce::PluginDescription d;
    instance->fillInPluginDescription (d);
    // Fields in positional order: name, descriptive name, format, category, manufacturer, version,
    // file or identifier, uid, a true flag, slot index, prefix.
    juce::Array<juce::var> info { d.name, d.descriptiveName, d.pluginFormatName, d.category, d.manufacturerName, d.version,
                                  d.fileOrIdentifier, d.uniqueId, true, index, getParamPrefix (index) };
    return info;
}

juce::StringArray ModuleManager::getParameterNames (int index) const
{
    const auto* instance = getInstance (index);
    if (instance == nullptr)
    {
        KORVEL_INVARIANT_FAILED ("parameter names of an empty slot");
        return {};
    }
    juce::StringArray names;
    for (auto* parameter : instance->getParameters())
        names.add (parameter->getName (100));
    return names;
}

//==============================================================================
void ModuleManager::reloadKnownPlugins (bool rescanAll) { knownPlugins.reload (rescanAll); }
void ModuleManager::scanForNewPlugins() { knownPlugins.scanForNew(); }
juce::Array<juce::PluginDescription> ModuleManager::getKnownPlugins() const { return knownPlugins.get(); }
void ModuleManager::setSearchPath (int formatIndex, const juce::FileSearchPath& path) { knownPlugins.setSearchPath (formatIndex, path); }
juce::FileSearchPath ModuleManager::getSearchPath (int formatIndex) const { return knownPlugins.getSearchPath (formatIndex); }

//==============================================================================
juce::ValueTree ModuleManager::makeRecord (int index, const juce::String& letter, int uid)
{
    // A fresh record carries an empty state block and window coordinates of -1.
    juce::ValueTree record (moduleType);
    record.setProperty (indexProperty, index, nullptr);
    record.setProperty (prefixProperty, letter, nullptr);
    record.setProperty (uidProperty, uid, nullptr);
    record.setProperty (stateProperty, juce::var (juce::MemoryBlock()), nullptr);
    record.setProperty ("window_x", -1, nullptr);
    record.setProperty ("window_y", -1, nullptr);
    return record;
}

void ModuleManager::publish()
{
    // The snapshot copies the array's shared pointers, so the published chain and the message
    // thread share the same slots, along with the macro table as last rebuilt.
    auto next = std::make_unique<ModuleChain::Snapshot>();
    next->slots = slots;
    next->macros = macroMappings.getTable();
    chain->publish (std::move (next));
}

std::shared_ptr<ModuleManager::Slot> ModuleManager::makeSlot (int uid, char letter, const juce::ValueTree& record, bool restoreState)
{
    juce::PluginDescription description;
    // uid 0, or a uid missing from the known-plugin list, gives no slot.
    if (uid == 0 || ! knownPlugins.find (uid, description))
        return nullptr;

    const auto config = chain->getConfig();
    auto slot = std::make_shared<Slot>();
    // Created for the chain's current rate and block size.
    slot->instance = knownPlugins.createInstance (description, config.sampleRate, config.blockSize);
    if (slot->instance == nullptr)
        return nullptr;
    slot->name = description.descriptiveName;

    auto& instance = *slot->instance;
    // Released so its buses can be added or removed; each loop stops when the plug-in refuses a
    // change, so its bus counts may end short of the processor's.
    instance.releaseResources();
    for (const bool isInput : { true, false })
    {
        const auto wanted = processor.getBusCount (isInput);
        while (instance.getBusCount (isInput) > wanted && instance.removeBus (isInput)) {}
        while (instance.getBusCount (isInput) < wanted && instance.addBus (isInput)) {}
    }

    slot->letter = letter;
    // The slot's audio reads its letter's parameters through raw atomic pointers taken here, at
    // the fixed positions declareParameters set.
    if (auto* set = getParametersForPrefix (juce::String::charToString ((juce::juce_wchar) letter)))
    {
        auto& state = parameterManager.getValueTreeState();
        slot->inputDb = state.getRawParameterValue ((*set)[0].parameterID);
        slot->power = state.getRawParameterValue ((*set)[1].parameterID);
        slot->dryDb = state.getRawParameterValue ((*set)[2].parameterID);
        slot->wetDb = state.getRawParameterValue ((*set)[3].parameterID);
        slot->parallel = state.getRawParameterValue ((*set)[4].parameterID);
    }
    // Every slot gets its own meter, which processSlot requires.
    slot->meter = std::make_shared<Meter>();
    // Prepared for the chain's config and stamped with its generation, so publish can tell whether
    // it needs preparing again.
    chain->prepareNew (*slot);

    // Restored before it joins the chain: it never plays a block at its default settings.
    if (restoreState)
        applyStoredState (*slot, record);

    // Registered last, once the slot is complete; its reports are matched to a slot only after it
    // is published.
    instance.addListener (this);
    slot->listener = this;
    return slot;
}

bool ModuleManager::admit (juce::ValueTree record, bool restoreState)
{
    // Read as ints from the record's vars; a missing property gives 0.
    const int index = record[indexProperty];
    const int uid = record[uidProperty];
    const auto prefix = record[prefixProperty].toString();

    // Records come from states, presets and the network: the slot, the letter and the plug-in
    // must all be ones this list can hold.
    if (prefix.length() != 1 || ! freePrefixes.contains (prefix) || ! isSlotIndex (index) || slots[(size_t) index] != nullptr)
        return false;

    auto slot = makeSlot (uid, (char) prefix[0], record, restoreState);
    if (slot == nullptr)
        return false;

    install (record, std::move (slot));
    return true;
}

void ModuleManager::install (juce::ValueTree record, std::shared_ptr<Slot> slot)
{
    const int index = record[indexProperty];
    // The letter leaves the free list, which is then sorted again.
    freePrefixes.removeString (record[prefixProperty].toString(), true);
    sortFreePrefixes();
    slots[(size_t) index] = std::move (slot);
    // The ignore flag is dropped from the record as it goes in.
    record.removeProperty (ignoreProperty, nullptr);
    // The record joins the tree, but the chain does not change until the caller publishes.
    moduleTree.appendChild (record, nullptr);
}

void ModuleManager::unloadModule (int index)
{
    if (! isSlotIndex (index) || slots[(size_t) index] == nullptr)
        return;

    // A window left open on the plug-in must not keep its editor past the plug-in.
    releaseWindows (slots[(size_t) index]->instance.get());
    // The slot goes (and unregisters from its plug-in) on this thread once no published chain
    // holds it and the audio thread has moved on; until then its reports find no slot.
    slots[(size_t) index].reset();
    // Listeners are told now, though the chain plays the old slot until the next publish.
    listeners.call ([index] (Listener& l) { l.moduleChanged (index); });
}

void ModuleManager::unloadAllModules()
{
    for (int i = 0; i < numSlots; ++i)
        unloadModule (i);
}

void ModuleManager::removeRecordOf (int index)
{
    // The letter's macro rows go first, while the record still gives the letter.
    const auto letter = getPrefixLetter (index);
    if (letter != 0)
        macroMappings.remove (letter);

    auto record = getModuleRecord (index);
    if (! record.isValid())
        return;
    moduleTree.removeChild (record, nullptr);
    // The letter goes back to the free list only if it is not already there, so it never appears
    // twice.
    if (const auto prefix = record[prefixProperty].toString(); prefix.isNotEmpty() && ! freePrefixes.contains (prefix))
    {
        freePrefixes.add (prefix);
        sortFreePrefixes();
    }
    // The slot array still holds the slot until here, after its record has gone.
    unloadModule (index);
}

void ModuleManager::restorePluginState (int index)
{
    const auto record = getModuleRecord (index);
    if (getInstance (index) == nullptr || ! record.isValid())
        return;
    applyStoredState (*slots[(size_t) index], record);
}

void ModuleManager::applyStoredState (Slot& slot, const juce::ValueTree& record)
{
    // A copy: the plug-in's reactions to its new state may touch the tree meanwhile.
    const auto* stored = record[stateProperty].getBinaryData();
    // No stored data, or an empty block, leaves the plug-in in its current state.
    if (stored == nullptr || stored->isEmpty())
        return;
    const juce::MemoryBlock state (*stored);
    auto& instance = *slot.instance;

    // While own lives, the plug-in's parameter reports caused by the restore are neither learned
    // nor mapped back onto macros.
    const MacroMappings::OwnWrite own (macroMappings);
    // The program first: a plug-in whose state holds its own program then has the last word, and
    // one whose bank holds every program's settings gets them for the right one.
    if (record.hasProperty (programProperty) && instance.getNumPrograms() > 1)
    {
        // Outside input: a number (as a record read from XML holds it, text) of its programs.
        const auto text = record[programProperty].toString();
        // At most six digits, so the number fits an int; e.g. "3" with eight programs selects
        // program 3, while "-1", "3a" or "12" with eight are rejected.
        const bool number = text.isNotEmpty() && text.length() <= 6 && text.containsOnly ("0123456789");
        if (number && juce::isPositiveAndBelow (text.getIntValue(), instance.getNumPrograms()))
            instance.setCurrentProgram (text.getIntValue());
        else
            KORVEL_REJECTED ("a module's stored program outside its plug-in's programs, ignored");
    }
    // The state is applied even when the program was rejected.
    instance.setStateInformation (state.getData(), (int) state.getSize());
}

void ModuleManager::storePluginStates (std::uint32_t which)
{
    for (int i = 0; i < numSlots; ++i)
    {
        auto record = getModuleRecord (i);
        // Bit i of which selects slot i, e.g. 0b101 stores slots 0 and 2; unselected, empty or
        // recordless slots are skipped.
        if ((which & (1u << i)) == 0 || slots[(size_t) i] == nullptr || ! record.isValid())
            continue;

        auto& slot = *slots[(size_t) i];
        juce::MemoryBlock state;
        slot.instance->getStateInformation (state);
        record.setProperty (stateProperty, juce::var (std::move (state)), nullptr);
        // The program is saved only for plug-ins with more than one, the same check
        // applyStoredState makes.
        if (slot.instance->getNumPrograms() > 1)
            record.setProperty (programProperty, slot.instance->getCurrentProgram(), nullptr);
    }
}

std::uint32_t ModuleManager::slotsWithWindowsShown() const
{
    std::uint32_t shown = 0;
    // Bit i is set for each slot whose plug-in has a window that is shown.
    for (const auto& [instance, window] : windows)
        if (window != nullptr && window->isShown())
            for (int i = 0; i < numSlots; ++i)
                if (slots[(size_t) i] != nullptr && slots[(size_t) i]->instance.get() == instance)
                    shown |= 1u << i;
    return shown;
}

//==============================================================================
bool ModuleManager::addModule (int index, int uid)
{
    // A request for removal; it counts as done even where there was nothing to remove.
    if (uid == 0)
    {
        removeModule (index);
        return true;
    }
    // Needs a free letter and, by the published chain's count, room in the list.
    if (! isSlotIndex (index) || freePrefixes.isEmpty() || getNumModules() >= numSlots)
        return false;

    // The lowest free letter, as freePrefixes is kept sorted.
    const auto letter = freePrefixes[0];
    // Reset to defaults before the module loads, so a letter reused from an earlier module starts
    // from its default routing; input gain and the parallel menu keep their values.
    if (auto* set = getParametersForPrefix (letter))
        for (auto i : { 1, 4, 2, 3 }) // power, parallel, dry, wet
            parameterManager.setValue ((*set)[(size_t) i].parameterID, (*set)[(size_t) i].defaultValue);

    return insertModule (index, makeRecord (index, letter, uid));
}

int ModuleManager::lastOccupiedBelow (int index) const
{
    // -1 when nothing below is occupied, so callers adding 1 get slot 0.
    for (int i = index - 1; i >= 0; --i)
        if (slots[(size_t) i] != nullptr)
            return i;
    return -1;
}

void ModuleManager::loaded (int index)
{
    // The macro table is rebuilt before publishing, so the new snapshot carries rows for the new
    // slots.
    macroMappings.rebuild (false);
    publish();
    listeners.call ([index] (Listener& l) { l.moduleChanged (index); });
    listeners.call ([index] (Listener& l) { l.moduleLoaded (index); });
    // Updated after publish, so getTotalLatency sums the new chain.
    updateLatency();
}

bool ModuleManager::insertModule (int index, juce::ValueTree record)
{
    if (! isSlotIndex (index) || ! record.hasType (moduleType))
        return false;
    if (getNumModules() >= numSlots)
        return false; // a full list: inserting would push the last module out

    // A free slot: the module joins just after the last one below it, so the list stays packed.
    if (slots[(size_t) index] == nullptr)
        index = lastOccupiedBelow (index) + 1;

    // An occupied target: each module from there up moves one slot higher, working down from the
    // top, to free index; e.g. with modules at 0..2 and index 1, the module at 2 goes to 3, then
    // the one at 1 goes to 2.
    const bool shifted = slots[(size_t) index] != nullptr;
    if (shifted)
        for (int i = numSlots - 2; i >= index; --i)
            swapModules (i, i + 1);

    // The record takes the final slot, which may differ from the one asked for.
    record.setProperty (indexProperty, index, nullptr);
    if (! admit (record, false))
    {
        // The plug-in did not load: close the gap again and report nothing.
        if (shifted)
            for (int i = index; i < numSlots - 1; ++i)
                swapModules (i, i + 1);
        return false;
    }

    loaded (index);
    // Told with the slot actually used and the record as admitted.
    listeners.call ([&] (Listener& l) { l.moduleInserted (index, false, record); });
    return true;
}

bool ModuleManager::replaceModuleByUid (int index, int uid)
{
    if (! isSlotIndex (index))
        return false;

    // The replacement keeps the slot's letter; a slot with no letter gives an empty prefix, which
    // replaceModule refuses.
    const auto letter = getPrefixLetter (index);
    return replaceModule (index, makeRecord (index, letter != 0 ? juce::String::charToString (letter) : juce::String(), uid));
}

bool ModuleManager::replaceModule (int index, juce::ValueTree record)
{
    if (! isSlotIndex (index) || ! record.hasType (moduleType))
        return false;

    // Only a module is replaced: a module put into a free slot would stand apart from the list.
    auto outgoing = getModuleRecord (index);
    if (slots[(size_t) index] == nullptr || ! outgoing.isValid())
        return false;

    // The new module keeps the old one's letter, or takes a free one.
    const auto oldPrefix = outgoing[prefixProperty].toString();
    const auto prefix = record[prefixProperty].toString();
    // A one-letter prefix: either the outgoing module's or one still free.
    if (prefix.length() != 1 || (prefix != oldPrefix && ! freePrefixes.contains (prefix)))
        return false;

    // Made while the old module still plays: a plug-in that cannot be had leaves it in place
    // and the list as it was.
    auto slot = makeSlot ((int) record[uidProperty], (char) prefix[0], record, false);
    if (slot == nullptr)
        return false;

    // Removing the old record also drops the old letter's macro rows and unloads the old slot; the
    // letter is free again, so install can take it back.
    removeRecordOf (index);
    record.setProperty (indexProperty, index, nullptr);
    install (record, std::move (slot));

    // The chain changes from the old plug-in to the new one in one step.
    loaded (index);
    listeners.call ([&] (Listener& l) { l.moduleInserted (index, true, record); });
    return true;
}

bool ModuleManager::moveModule (int from, int to)
{
    if (! isSlotIndex (from) || ! isSlotIndex (to))
        return false;
    // Moving nothing would pull the modules between toward the empty slot and leave a hole.
    if (slots[(size_t) from] == nullptr)
        return false;

    // A free target is clamped to the last occupied slot at or below it, e.g. modules at 0..3 and
    // to = 7 give to = 3.
    if (slots[(size_t) to] == nullptr)
        to = juce::jmax (0, lastOccupiedBelow (to + 1));
    // Already there: nothing moves, and no Follower is sent a move it must refuse.
    if (to == from)
        return true;

    // A rotation by swaps: from = 1 and to = 3 over A B C D gives A D C B, then A C D B, then a
    // swap of slot 1 with itself; B ends at 3 and C and D move down one.
    swapModules (from, to);
    for (int a = to; a != from;)
    {
        a += from > to ? 1 : -1;
        swapModules (from, a);
    }
    macroMappings.rebuild (false);
    publish();
    listeners.call ([&] (Listener& l) { l.moduleMoved (from, to); });
    return true;
}

bool ModuleManager::removeModule (int index)
{
    if (! isSlotIndex (index))
        return false;

    // The record, its letter and its macro rows go; on an empty index this does nothing, but the
    // swaps below still run.
    removeRecordOf (index);

    // The emptied slot is moved to the top, so the modules above it move down one and the list
    // stays packed.
    for (int i = index; i < numSlots - 1; ++i)
        swapModules (i, i + 1);
    publish();
    updateLatency();

    listeners.call ([&] (Listener& l) { l.moduleRemoved (index); });
    return true;
}

void ModuleManager::swapModules (int a, int b)
{
    if (! isSlotIndex (a) || ! isSlotIndex (b))
    {
        KORVEL_INVARIANT_FAILED ("swap of a slot outside 0..9");
        return;
    }

    auto recordA = getModuleRecord (a), recordB = getModuleRecord (b);
    // Records follow their slots: the two records swap index properties as the array entries swap.
    if (recordA.isValid())
        recordA.setProperty (indexProperty, b, nullptr);
    if (recordB.isValid())
        recordB.setProperty (indexProperty, a, nullptr);
    std::swap (slots[(size_t) a], slots[(size_t) b]);
    // The chain follows when the operation that swaps is complete: the audio never hears a
    // half-moved list.
    listeners.call ([&] (Listener& l) { l.modulesSwapped (a, b); });
}

void ModuleManager::setName (const juce::String& name)
{
    // A new name is told by the tree's listener, the current one here: either way once, so a
    // Leader sends its Followers one ListName.
    if (moduleTree.hasProperty (nameProperty) && moduleTree[nameProperty].toString() == name)
        postNameChanged();
    else
        moduleTree.setProperty (nameProperty, name, nullptr);
}

void ModuleManager::valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property)
{
    // Only the list's own name triggers this, not properties of its records.
    if (tree == moduleTree && property == nameProperty)
        postNameChanged();
}

void ModuleManager::postNameChanged()
{
    // The name as it is when the job runs.
    MessageThread::post (*this, [] (ModuleManager& self)
    {
        // Read when the job runs, so several posts in a row all report the latest name.
        const auto current = self.getName();
        self.listeners.call ([&current] (Listener& l) { l.nameChanged (current); });
    });
}

void ModuleManager::syncModules()
{
    // States are stored first, so each record sent carries its plug-in's current state.
    storePluginStates (allSlots);
    listeners.call ([this] (Listener& l)
    {
        for (int i = 0; i < numSlots; ++i)
            if (slots[(size_t) i] != nullptr)
                l.moduleSyncRequested (i, getModuleRecord (i));
    });
}

//==============================================================================
void ModuleManager::setState (const juce::ValueTree& tree)
{
    if (! tree.hasType (juce::Identifier (stateType)))
    {
        KORVEL_REJECTED ("module tree of another type");
        return;
    }

    // The new modules are made, prepared and restored while the old ones play; the chain then
    // changes over in one step.
    unloadAllModules();

    // A copy, so the caller's tree is left as it was.
    auto incoming = tree.createCopy();
    // emptyModuleTree copies the incoming properties, name included, while unheard; setName then
    // finds the same name and posts it once. With no name, it sets the empty one, which the tree
    // listener hears once.
    emptyModuleTree (incoming);
    // A tree without a name gives the list an empty one, told like any other.
    setName (incoming[nameProperty].toString());

    juce::Array<juce::ValueTree> children;
    for (auto child : incoming)
        children.add (child);
    // Children are detached from the copy first, since a value tree child cannot be added to a
    // second parent.
    incoming.removeAllChildren (nullptr);
    juce::Array<int> loadedSlots;
    for (auto& child : children)
    {
        if (! child.hasType (moduleType))
        {
            // Children other than module records are kept in the tree as they came.
            moduleTree.appendChild (child, nullptr);
            continue;
        }
        // A record that cannot be admitted, e.g. for a plug-in not installed here, is dropped;
        // rebuild (true) below then prunes its macro rows.
        if (admit (child, true))
            loadedSlots.add ((int) child[indexProperty]);
    }
    macroMappings.rebuild (true);
    // One publish for the whole state: the old modules play until here.
    publish();

    for (auto index : loadedSlots)
    {
        listeners.call ([index] (Listener& l) { l.moduleChanged (index); });
        listeners.call ([index] (Listener& l) { l.moduleLoaded (index); });
    }
    updateLatency();
    listeners.call ([] (Listener& l) { l.stateRestored(); });
    listeners.call ([] (Listener& l) { l.allModulesChanged(); });
}

void ModuleManager::emptyModuleTree (const juce::ValueTree& properties)
{
    // Unheard: emptying must not announce a name of its own.
    moduleTree.removeListener (this);
    moduleTree.removeAllChildren (nullptr);
    moduleTree.removeAllProperties (nullptr);
    freePrefixes.clear();
    // All letters are free again, in A-first order.
    for (int i = 0; i < numSlots; ++i)
        freePrefixes.add (letterText (i));
    if (properties.isValid())
        moduleTree.copyPropertiesFrom (properties, nullptr);
    // Listening again, so later name changes are posted.
    moduleTree.addListener (this);
}

void ModuleManager::resetState()
{
    unloadAllModules();
    // Called with an invalid tree, so no properties are copied and the tree stays empty.
    emptyModuleTree ({});
    // The table follows the emptied tree: rows of letters no module holds would move nothing.
    macroMappings.rebuild (false);
    publish();
    updateLatency();

    listeners.call ([] (Listener& l) { l.stateRestored(); });
    listeners.call ([] (Listener& l) { l.allModulesChanged(); });
    macroMappings.postMappingsChanged();
    // The Leader's name went with its modules.
    postNameChanged();
}

bool ModuleManager::replaceModuleState (int index, const juce::ValueTree& received)
{
    if (! isSlotIndex (index))
    {
        KORVEL_REJECTED ("module record for a slot outside 0..9, refused");
        return false;
    }
    if (! received.hasType (moduleType))
    {
        KORVEL_REJECTED ("module record of another type, refused");
        return false;
    }

    auto record = getModuleRecord (index);
    if (! record.isValid() || getInstance (index) == nullptr)
    {
        KORVEL_REJECTED ("module record for an empty slot, refused");
        return false;
    }
    // The uid must match, so a stored state is only ever loaded into the plug-in it names.
    if (! received.hasProperty (uidProperty) || (int) received[uidProperty] != (int) record[uidProperty])
    {
        KORVEL_REJECTED ("module record for another plug-in, refused");
        return false;
    }

    // The slot's own index, letter and plug-in stay: they tie the record to its slot, its host
    // parameters and the loaded instance.
    for (int i = 0; i < received.getNumProperties(); ++i)
    {
        const auto name = received.getPropertyName (i);
        // Every other property replaces the record's own, e.g. stored state, program and window
        // position.
        if (name != indexProperty && name != prefixProperty && name != uidProperty && name != ignoreProperty)
            record.setProperty (name, received[name], nullptr);
    }
    // Children are replaced by copies, so the received tree keeps its own.
    record.removeAllChildren (nullptr);
    for (const auto& child : received)
        record.appendChild (child.createCopy(), nullptr);

    // The plug-in takes the new program and state; the macro table and chain are then refreshed.
    restorePluginState (index);
    macroMappings.rebuild (false);
    publish();
    return true;
}

juce::String ModuleManager::getName() const
{
    // A tree without a name reports "Default".
    return moduleTree.getProperty (nameProperty, "Default").toString();
}

//==============================================================================
int ModuleManager::parameterCountOfLetter (int letter) const
{
    // Searches the slot array for the letter code, e.g. 'C' as 67; -1 when no slot holds it.
    for (auto& slot : slots)
        if (slot != nullptr && (int) slot->letter == letter)
            return slot->instance->getParameters().size();
    return -1;
}

void ModuleManager::setMacroMapping (int row, int macro, int letter, int parameter, bool force)
{
    macroMappings.setMacroMapping (row, macro, letter, parameter, force);
}

ModuleManager::MacroMappingTable ModuleManager::getMacroMappings() const
{
    return macroMappings.getMacroMappings();
}

void ModuleManager::setMacroLearnRow (int row)
{
    macroMappings.setLearnRow (row);
}

void ModuleManager::parameterChanged (juce::String parameterID)
{
    // Only parameter ids starting with "Param" reach the macros.
    if (parameterID.startsWith ("Param"))
        macroMappings.applyMacro (parameterID);
}

//==============================================================================
void ModuleManager::prepareToPlay (float newSampleRate, int newBlockSize)
{
    auto& state = parameterManager.getValueTreeState();
    // The bypass switches' raw values are given to the chain on every prepare, before the plug-ins
    // are prepared.
    chain->setBypassValues (state.getRawParameterValue (bypassDescriptor.parameterID),
                           state.getRawParameterValue (individualBypassDescriptor.parameterID));
    chain->prepare (newSampleRate, newBlockSize);
}

void ModuleManager::process (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, juce::AudioPlayHead* playHead)
{
    chain->process (buffer, midi, playHead);
}

int ModuleManager::getTotalLatency() const
{
    return chain->getTotalLatency();
}

void ModuleManager::updateLatency()
{
    const auto total = getTotalLatency();
    // The host latency and the bypass delay are the same sum, so the bypass path lines up with the
    // chain's output.
    processor.setLatencySamples (total);
    chain->setBypassDelay (total);
}

void ModuleManager::audioProcessorChanged (juce::AudioProcessor* plugin, const ChangeDetails& details)
{
    // A latency change updates the host's figure first; the state notice follows only for a
    // plug-in in the published chain.
    if (details.latencyChanged)
        updateLatency();

    // Whatever it says changed (its program, its state beside its parameters, nothing in
    // particular), its state may have: a save asks it again.
    const ModuleChain::Reader current (*chain);
    // The Reader also keeps alive the listener list loaded below, since retired lists wait for
    // readers.
    const int index = slotOf (*current, plugin);
    if (index < 0)
        return;
    if (const auto* targets = pluginListeners.load())
        for (auto* listener : *targets)
            listener->pluginStateChanged (index);
}

void ModuleManager::audioProcessorParameterChanged (juce::AudioProcessor* plugin, int parameterIndex, float newValue)
{
    // Non-finite values are dropped before anything else.
    if (! std::isfinite (newValue))
        return;

    const ModuleChain::Reader current (*chain);
    const int index = slotOf (*current, plugin);

    // Not in the chain while it is being loaded or unloaded: its report is not Korvel's business.
    if (index < 0)
        return;
    const auto& slot = *current->slots[(size_t) index];
    // An index outside the plug-in's parameter list is refused.
    if (! juce::isPositiveAndBelow (parameterIndex, slot.instance->getParameters().size()))
    {
        KORVEL_REJECTED ("parameter report beyond the plug-in's parameters");
        return;
    }

    if (const auto* targets = pluginListeners.load())
        for (auto* listener : *targets)
            listener->pluginParameterChanged (index, parameterIndex, newValue);

    // Then the macro table sees the touch, to learn it or move a macro back, unless an OwnWrite is
    // alive.
    macroMappings.pluginParameterTouched ((int) slot.letter, parameterIndex, newValue);
}
