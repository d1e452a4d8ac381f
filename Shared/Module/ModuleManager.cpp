#include "Module/ModuleManager.h"

#include "Module/ModuleMeter.h"
#include "Module/Sondrak.h"

#include "Parameter/ParameterTexts.h"
#include "Platform/Invariant.h"

namespace
{
ParameterDescriptor boolDescriptor (const juce::String& id, const juce::String& name, bool on)
{
    ParameterDescriptor d;
    d.type = ParameterDescriptor::Bool;
    d.parameterID = id;
    d.name = name;
    d.defaultValue = on ? 1.0f : 0.0f;
    return d;
}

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

ParameterDescriptor unitDescriptor (const juce::String& id, const juce::String& name, float defaultValue)
{
    ParameterDescriptor d;
    d.parameterID = id;
    d.name = name;
    d.defaultValue = defaultValue;
    d.range = ParameterTexts::unitRange();
    return d;
}
} // namespace

ModuleManager::Slot::Slot() = default;

ModuleManager::ModuleManager (bool leader, juce::AudioProcessor& owner, ParameterManager& parameters, const juce::String& type)
    : isLeader (leader), processor (owner), parameterManager (parameters), stateType (type), moduleTree (juce::Identifier (type))
{
    for (auto& slot : slots)
        slot = std::make_unique<Slot>();
    formatManager.addFormat (new juce::VST3PluginFormat());
    formatManager.addFormat (new juce::VSTPluginFormat());
    scanner = std::make_unique<Sondrak> (formatManager);
    scanner->addListener (this);
    cacheWatcher = std::make_unique<FileWatcher> (Sondrak::getCacheFile(), cacheWatchPeriodMs, [this] { reloadKnownPlugins (false); });
    declareParameters();
    moduleTree.addListener (this);
}

ModuleManager::~ModuleManager()
{
    cacheWatcher.reset();
    scanner->removeListener (this);
    scanner.reset();
    moduleTree.removeListener (this);
    masterReference.clear();
    for (auto& slot : slots)
        if (slot->instance != nullptr)
            slot->instance->removeListener (this);
}

void ModuleManager::declareParameters()
{
    bypassDescriptor = boolDescriptor ("bypass_param", "Shared Bypass", false);
    individualBypassDescriptor = boolDescriptor ("individual_bypass", "Bypass", false);
    parameterManager.addParameter (bypassDescriptor);
    parameterManager.addParameter (individualBypassDescriptor);

    prefixParameters.clear();
    for (int i = 0; i < numSlots; ++i)
    {
        const auto letter = juce::String::charToString ((juce::juce_wchar) ('A' + i));
        prefixParameters.push_back ({
            levelDescriptor (letter + "_in", letter + " input gain", 0.0f),
            boolDescriptor (letter + "_power", letter + " power", true),
            levelDescriptor (letter + "_dry", letter + " dry", ParameterTexts::silenceDb),
            levelDescriptor (letter + "_wet", letter + " wet", 0.0f),
            boolDescriptor (letter + "_parallel", letter + " parallel", false),
            boolDescriptor (letter + "_parallel_menu", letter + " parallel menu", false),
        });
        freePrefixes.add (letter);
    }

    for (const auto& set : prefixParameters)
        for (const auto& descriptor : set)
            parameterManager.addParameter (descriptor);

    macroDescriptors.clear();
    for (int j = 1; j <= numMacros; ++j)
    {
        auto d = unitDescriptor ("Param" + juce::String (j), "Macro " + juce::String (j), 1.0f);
        d.stringFromValue = ParameterTexts::percentText;
        macroDescriptors.push_back (d);
        parameterManager.addGenericParameter (d);
    }

    for (int k = 1; k <= numMappingRows; ++k)
    {
        rowMinIds[(size_t) k - 1] = "Macro" + juce::String (k) + "_min";
        rowMaxIds[(size_t) k - 1] = "Macro" + juce::String (k) + "_max";
        parameterManager.addGenericParameter (unitDescriptor (rowMinIds[(size_t) k - 1], "Macro " + juce::String (k) + " min", 0.0f));
        parameterManager.addGenericParameter (unitDescriptor (rowMaxIds[(size_t) k - 1], "Macro " + juce::String (k) + " max", 1.0f));
    }
}

void ModuleManager::addListener (Listener* listener)
{
    if (listener == nullptr)
    {
        KORVEL_INVARIANT_FAILED ("null ModuleManager listener");
        return;
    }
    // Under the write lock: pluginParameterChanged reads the list on plug-ins' threads.
    const juce::ScopedWriteLock sl (slotsLock);
    listeners.add (listener);
}

void ModuleManager::removeListener (Listener* listener)
{
    const juce::ScopedWriteLock sl (slotsLock);
    listeners.remove (listener);
}

void ModuleManager::postToListeners (std::function<void (Listener&)> event)
{
    post ([event = std::move (event)] (ModuleManager& self) { self.listeners.call (event); });
}

void ModuleManager::notifyGroupChanged (int group)
{
    postToListeners ([group] (Listener& l) { l.groupChanged (group); });
}

const std::vector<ParameterDescriptor>* ModuleManager::getParametersForPrefix (const juce::String& prefix) const
{
    const auto index = prefix.isEmpty() ? -1 : (int) prefix[0] - 'A';
    if (! juce::isPositiveAndBelow (index, (int) prefixParameters.size()))
    {
        KORVEL_INVARIANT_FAILED ("parameters asked for an unknown prefix");
        return nullptr;
    }
    return &prefixParameters[(size_t) index];
}


template <typename Event>
void ModuleManager::post (Event event)
{
    juce::MessageManager::callAsync ([weak = juce::WeakReference<ModuleManager> (this), event]
    {
        if (auto* self = weak.get())
            event (*self);
    });
}

//==============================================================================
namespace
{
const juce::Identifier moduleType ("module"), macroType ("globalMacro"), nameProperty ("name"), indexProperty ("module_index"),
    uidProperty ("module_uid"), prefixProperty ("param_prefix"), stateProperty ("proc_state"), ignoreProperty ("ignore"),
    instanceProperty ("pluginInstance"), rowProperty ("index"), macroProperty ("globalParameter"),
    parameterProperty ("pluginParameter");

// The macro table's "no plug-in" entry: a code that names no module.
constexpr int noModuleCode = 1;

bool isLetterCode (int letter)
{
    return letter == -1 || letter == noModuleCode || (letter >= 'A' && letter < 'A' + ModuleManager::numSlots);
}

bool isMacroOrUnset (int macro) { return macro >= -1 && macro < ModuleManager::numMacros; }

bool isSlotIndex (int index) { return juce::isPositiveAndBelow (index, ModuleManager::numSlots); }

} // namespace

void ModuleManager::sortFreePrefixes()
{
    freePrefixes.sort (true);
}

int ModuleManager::getNumModules() const
{
    const juce::ScopedReadLock sl (slotsLock);
    int count = 0;
    for (auto& slot : slots)
        count += slot->isOccupied() ? 1 : 0;
    return count;
}

juce::ValueTree ModuleManager::getModuleRecord (int index) const
{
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
    const juce::ScopedReadLock sl (slotsLock);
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

juce::AudioPluginInstance* ModuleManager::getInstance (int index) const
{
    if (! isSlotIndex (index))
        return nullptr;
    const juce::ScopedReadLock sl (slotsLock);
    return slots[(size_t) index]->isOccupied() ? slots[(size_t) index]->instance.get() : nullptr;
}

std::shared_ptr<ModuleManager::Meter> ModuleManager::getMeter (int index) const
{
    if (! isSlotIndex (index))
    {
        KORVEL_INVARIANT_FAILED ("meter of a slot outside 0..9");
        return {};
    }
    const juce::ScopedReadLock sl (slotsLock);
    return slots[(size_t) index]->meter;
}

//==============================================================================
void ModuleManager::reloadKnownPlugins (bool rescanAll)
{
    KORVEL_INVARIANT (juce::MessageManager::existsAndIsCurrentThread());
    juce::Array<juce::PluginDescription> list;
    Sondrak::loadCachedPlugins (list);
    {
        const juce::ScopedWriteLock sl (knownPluginsLock);
        knownPlugins.swapWith (list);
    }

    if (rescanAll)
    {
        // The list keeps the cache until the scan ends.
        startScan ({}, true);
        return;
    }
    post ([] (ModuleManager& self)
    {
        const auto copy = self.getKnownPlugins();
        self.listeners.call ([&copy] (Listener& l) { l.knownPluginsChanged (copy); });
    });
}

void ModuleManager::scanForNewPlugins()
{
    startScan (getKnownPlugins(), false);
}

void ModuleManager::startScan (juce::Array<juce::PluginDescription> knownToSkip, bool rescanAll)
{
    post ([] (ModuleManager& self) { self.listeners.call ([] (Listener& l) { l.scanStarted(); }); });
    if (! scanner->scan (std::move (knownToSkip), rescanAll))
        post ([] (ModuleManager& self) { self.scanFinished ({}, false); });
}

void ModuleManager::scanProgress (juce::String formatName, float progress)
{
    listeners.call ([&] (Listener& l) { l.scanProgress (formatName, progress); });
}

void ModuleManager::scanFinished (juce::Array<juce::PluginDescription> found, bool success)
{
    {
        // No module loads or unloads while the list is replaced and announced.
        const juce::ScopedReadLock sl (slotsLock);
        if (success && ! found.isEmpty())
        {
            {
                const juce::ScopedWriteLock kl (knownPluginsLock);
                knownPlugins = found;
            }
            if (! Sondrak::saveCachedPlugins (found))
            {
                scanner->log ("The plug-in cache could not be written: " + Sondrak::getCacheFile().getFullPathName());
                KORVEL_INVARIANT_FAILED ("plug-in cache not written");
            }
            listeners.call ([this] (Listener& l)
            {
                l.scanFinished();
                l.knownPluginsChanged (getKnownPlugins());
            });
            return;
        }

        listeners.call ([] (Listener& l)
        {
            l.scanFinished();
            l.knownPluginsChanged ({});
        });
    }
    // A failed, cancelled or empty scan leaves the cache as it was; bring its list back.
    reloadKnownPlugins (false);
}

juce::Array<juce::PluginDescription> ModuleManager::getKnownPlugins() const
{
    const juce::ScopedReadLock sl (knownPluginsLock);
    return knownPlugins;
}

//==============================================================================
juce::ValueTree ModuleManager::makeRecord (int index, const juce::String& letter, int uid)
{
    juce::ValueTree record (moduleType);
    record.setProperty (indexProperty, index, nullptr);
    record.setProperty (prefixProperty, letter, nullptr);
    record.setProperty (uidProperty, uid, nullptr);
    record.setProperty (stateProperty, juce::var (juce::MemoryBlock()), nullptr);
    record.setProperty ("window_x", -1, nullptr);
    record.setProperty ("window_y", -1, nullptr);
    return record;
}

void ModuleManager::removeRecordOf (int index)
{
    const auto letter = getPrefixLetter (index);
    if (letter != 0)
        removeMacroMappings (letter);

    auto record = getModuleRecord (index);
    if (record.isValid())
        moduleTree.removeChild (record, nullptr);
}

bool ModuleManager::addModule (int index, int uid)
{
    if (uid == 0)
        return removeModule (index);
    if (! isSlotIndex (index) || freePrefixes.isEmpty() || getNumModules() >= numSlots)
        return false;

    const auto letter = freePrefixes[0];
    if (auto* set = getParametersForPrefix (letter))
        for (auto i : { 1, 4, 2, 3 }) // power, parallel, dry, wet
            parameterManager.setValue ((*set)[(size_t) i].parameterID, (*set)[(size_t) i].defaultValue);

    return insertModule (index, makeRecord (index, letter, uid));
}

int ModuleManager::lastOccupiedBelow (int index) const
{
    for (int i = index - 1; i >= 0; --i)
        if (slots[(size_t) i]->isOccupied())
            return i;
    return -1;
}

bool ModuleManager::insertModule (int index, juce::ValueTree record)
{
    if (! isSlotIndex (index) || ! record.hasType (moduleType))
        return false;

    const juce::ScopedReadLock sl (slotsLock);
    if (getNumModules() >= numSlots)
        return false; // a full list: inserting would push the last module out

    // A free slot: the module joins just after the last one below it, so the list stays packed.
    if (! slots[(size_t) index]->isOccupied())
        index = lastOccupiedBelow (index) + 1;

    const bool shifted = slots[(size_t) index]->isOccupied();
    if (shifted)
        for (int i = numSlots - 2; i >= index; --i)
            swapModules (i, i + 1);

    record.setProperty (indexProperty, index, nullptr);
    moduleTree.appendChild (record, nullptr);

    if (record.getParent() != moduleTree)
    {
        // The plug-in did not load: close the gap again and report nothing.
        if (shifted)
            for (int i = index; i < numSlots - 1; ++i)
                swapModules (i, i + 1);
        return false;
    }

    listeners.call ([&] (Listener& l) { l.moduleInserted (index, false, record); });
    return true;
}

bool ModuleManager::replaceModuleByUid (int index, int uid)
{
    if (! isSlotIndex (index))
        return false;

    const auto letter = getPrefixLetter (index);
    return replaceModule (index, makeRecord (index, letter != 0 ? juce::String::charToString (letter) : juce::String(), uid));
}

bool ModuleManager::replaceModule (int index, juce::ValueTree record)
{
    if (! isSlotIndex (index) || ! record.hasType (moduleType))
        return false;

    // No slots lock around the whole exchange: loading creates the plug-in without it, so the
    // audio thread keeps running while the new plug-in is made.
    removeRecordOf (index);

    record.setProperty (indexProperty, index, nullptr);
    moduleTree.appendChild (record, nullptr);
    if (record.getParent() != moduleTree)
        return false;

    listeners.call ([&] (Listener& l) { l.moduleInserted (index, true, record); });
    return true;
}

bool ModuleManager::moveModule (int from, int to)
{
    if (! isSlotIndex (from) || ! isSlotIndex (to))
        return false;

    const juce::ScopedReadLock sl (slotsLock);
    if (! slots[(size_t) to]->isOccupied())
        to = juce::jmax (0, lastOccupiedBelow (to + 1));

    swapModules (from, to);
    for (int a = to; a != from;)
    {
        a += from > to ? 1 : -1;
        swapModules (from, a);
    }
    rebuildMacroMappings (false);
    listeners.call ([&] (Listener& l) { l.moduleMoved (from, to); });
    return true;
}

bool ModuleManager::removeModule (int index)
{
    if (! isSlotIndex (index))
        return false;

    removeRecordOf (index);

    for (int i = index; i < numSlots - 1; ++i)
        swapModules (i, i + 1);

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
    {
        const juce::ScopedWriteLock sl (slotsLock);
        if (recordA.isValid())
            recordA.setProperty (indexProperty, b, nullptr);
        if (recordB.isValid())
            recordB.setProperty (indexProperty, a, nullptr);
        std::swap (slots[(size_t) a], slots[(size_t) b]);
    }
    const juce::ScopedReadLock sl (slotsLock);
    listeners.call ([&] (Listener& l) { l.modulesSwapped (a, b); });
}

void ModuleManager::setName (const juce::String& name)
{
    moduleTree.setProperty (nameProperty, name, nullptr);
    post ([] (ModuleManager& self)
    {
        const auto current = self.getName();
        self.listeners.call ([&current] (Listener& l) { l.nameChanged (current); });
    });
}

void ModuleManager::valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property)
{
    if (tree == moduleTree && property == nameProperty)
        post ([] (ModuleManager& self)
        {
            const auto current = self.getName();
            self.listeners.call ([&current] (Listener& l) { l.nameChanged (current); });
        });
}

//==============================================================================
void ModuleManager::valueTreeChildAdded (juce::ValueTree& parent, juce::ValueTree& child)
{
    if (parent != moduleTree || ! child.hasType (moduleType))
        return;

    const int index = child[indexProperty];
    const int uid = child[uidProperty];
    const auto prefix = child[prefixProperty].toString();

    // Records come from states, presets and the network: the slot, the letter and the plug-in
    // must all be ones this list can hold.
    const bool letterFree = prefix.length() == 1 && freePrefixes.contains (prefix);
    const bool slotFree = isSlotIndex (index) && ! slots[(size_t) index]->isOccupied();

    if (letterFree)
    {
        freePrefixes.removeString (prefix, true);
        sortFreePrefixes();
    }

    if (letterFree && slotFree && loadModule (index, uid, (char) prefix[0]))
        return;

    child.setProperty (ignoreProperty, true, nullptr);
    parent.removeChild (child, nullptr);
    if (letterFree)
    {
        freePrefixes.add (prefix);
        sortFreePrefixes();
    }
}

void ModuleManager::valueTreeChildRemoved (juce::ValueTree& parent, juce::ValueTree& child, int)
{
    if (parent != moduleTree || ! child.hasType (moduleType) || child.hasProperty (ignoreProperty))
        return;

    const auto prefix = child[prefixProperty].toString();
    if (prefix.isNotEmpty() && ! freePrefixes.contains (prefix))
    {
        freePrefixes.add (prefix);
        sortFreePrefixes();
    }
    unloadModule (child[indexProperty]);
}

bool ModuleManager::knowsPlugin (int uid) const
{
    const juce::ScopedReadLock kl (knownPluginsLock);
    return std::any_of (knownPlugins.begin(), knownPlugins.end(), [uid] (const juce::PluginDescription& d) { return d.uniqueId == uid; });
}

bool ModuleManager::loadModule (int index, int uid, char letter)
{
    if (! isSlotIndex (index))
        return false;
    if (uid == 0)
        unloadModule (index);

    // A plug-in another process has just scanned is in the cache before the watcher reads it.
    if (! knowsPlugin (uid) && juce::MessageManager::existsAndIsCurrentThread())
        reloadKnownPlugins (false);

    auto fresh = std::make_unique<Slot>();
    {
        const juce::ScopedReadLock kl (knownPluginsLock);
        const auto* description = std::find_if (knownPlugins.begin(), knownPlugins.end(),
                                                [uid] (const juce::PluginDescription& d) { return d.uniqueId == uid; });
        if (description == knownPlugins.end())
            return false;

        juce::String error;
        fresh->instance = formatManager.createPluginInstance (*description, sampleRate, blockSize, error);
        fresh->name = description->descriptiveName;
    }
    if (fresh->instance == nullptr)
        return false;

    auto& instance = *fresh->instance;
    instance.releaseResources();
    for (const bool isInput : { true, false })
    {
        const auto wanted = processor.getBusCount (isInput);
        while (instance.getBusCount (isInput) > wanted && instance.removeBus (isInput)) {}
        while (instance.getBusCount (isInput) < wanted && instance.addBus (isInput)) {}
    }
    configureInstance (instance);
    instance.prepareToPlay (sampleRate, blockSize);

    fresh->letter = letter;
    if (auto* set = getParametersForPrefix (juce::String::charToString (letter)))
    {
        auto& state = parameterManager.getValueTreeState();
        fresh->inputDb = state.getRawParameterValue ((*set)[0].parameterID);
        fresh->power = state.getRawParameterValue ((*set)[1].parameterID);
        fresh->dryDb = state.getRawParameterValue ((*set)[2].parameterID);
        fresh->wetDb = state.getRawParameterValue ((*set)[3].parameterID);
        fresh->parallel = state.getRawParameterValue ((*set)[4].parameterID);
    }
    fresh->meter = std::make_shared<Meter>();
    for (auto* gain : { &fresh->dryGain, &fresh->wetGain, &fresh->inputGain })
        gain->smoother.setSampleRate (sampleRate);
    fresh->dryDelay.reset();
    fresh->meter->setSampleRate (sampleRate);
    fresh->dryBuffer.setSize (juce::jmax (maxInputChannels.load(), maxOutputChannels.load()), juce::jmax (1, blockSize));
    fresh->inputMagnitudes.resize ((size_t) juce::jmax (1, blockSize));
    instance.addListener (this);

    {
        const juce::ScopedWriteLock sl (slotsLock);
        std::swap (slots[(size_t) index], fresh);
    }
    // The previous occupant (if any) goes now, outside the write section.
    if (fresh->instance != nullptr)
        fresh->instance->removeListener (this);
    fresh.reset();

    if (restoreOnLoad)
        restorePluginState (index);
    rebuildMacroMappings (false);
    listeners.call ([index] (Listener& l) { l.moduleChanged (index); });
    listeners.call ([index] (Listener& l) { l.moduleLoaded (index); });
    updateLatency();
    return true;
}

void ModuleManager::unloadModule (int index)
{
    if (! isSlotIndex (index))
        return;

    std::unique_ptr<juce::AudioPluginInstance> outgoing;
    {
        const juce::ScopedWriteLock sl (slotsLock);
        auto& slot = *slots[(size_t) index];
        if (slot.isOccupied())
        {
            slot.pending = true;
            outgoing = std::move (slot.instance);
            slot.meter.reset();
        }
    }

    if (outgoing != nullptr)
    {
        listeners.call ([index] (Listener& l) { l.moduleChanged (index); });
        // Unregistered before it goes, so a report from its threads never reaches a deleted plug-in.
        outgoing->removeListener (this);
        outgoing.reset();
    }
    updateLatency();
}

void ModuleManager::unloadAllModules()
{
    for (int i = 0; i < numSlots; ++i)
        unloadModule (i);
}

void ModuleManager::configureInstance (juce::AudioPluginInstance& instance)
{
    const auto layout = processor.getBusesLayout();
    if (instance.checkBusesLayoutSupported (layout))
        instance.setBusesLayout (layout);
    else
    {
        juce::AudioProcessor::BusesLayout mainOnly;
        mainOnly.inputBuses.add (processor.getChannelLayoutOfBus (true, 0));
        mainOnly.outputBuses.add (processor.getChannelLayoutOfBus (false, 0));
        instance.setBusesLayout (mainOnly);
    }

    maxInputChannels = juce::jmax (maxInputChannels.load(), processor.getTotalNumInputChannels(), instance.getTotalNumInputChannels());
    maxOutputChannels = juce::jmax (maxOutputChannels.load(), processor.getTotalNumOutputChannels(), instance.getTotalNumOutputChannels());
}

void ModuleManager::restorePluginState (int index)
{
    const auto record = getModuleRecord (index);
    auto* instance = getInstance (index);
    if (instance == nullptr || ! record.isValid())
        return;

    // A copy: the plug-in's reactions to its new state may touch the tree meanwhile.
    const auto* stored = record[stateProperty].getBinaryData();
    if (stored == nullptr || stored->isEmpty())
        return;
    const juce::MemoryBlock state (*stored);

    ++restoringState;
    instance->setStateInformation (state.getData(), (int) state.getSize());
    --restoringState;
}

void ModuleManager::storePluginStates()
{
    const juce::ScopedReadLock sl (slotsLock);
    for (int i = 0; i < numSlots; ++i)
    {
        auto& slot = *slots[(size_t) i];
        auto record = getModuleRecord (i);
        if (! slot.isOccupied() || ! record.isValid())
            continue;

        juce::MemoryBlock state;
        slot.instance->getStateInformation (state);
        record.setProperty (stateProperty, juce::var (std::move (state)), nullptr);
    }
}

void ModuleManager::setState (const juce::ValueTree& tree)
{
    if (! tree.hasType (juce::Identifier (stateType)))
    {
        KORVEL_INVARIANT_FAILED ("module tree of another type");
        return;
    }

    const auto previous = restoreOnLoad;
    restoreOnLoad = true;

    unloadAllModules();
    auto incoming = tree.createCopy();

    // Start from an empty tree and add the records one by one, each loading its plug-in; the
    // letters of everything unloaded are free again first.
    emptyModuleTree (incoming);
    // A tree without a name stays without one, so that saving it again gives the same bytes.
    if (incoming.hasProperty (nameProperty))
        setName (incoming[nameProperty].toString());

    juce::Array<juce::ValueTree> children;
    for (auto child : incoming)
        children.add (child);
    incoming.removeAllChildren (nullptr);
    for (auto& child : children)
        moduleTree.appendChild (child, nullptr);
    rebuildMacroMappings (true);

    listeners.call ([] (Listener& l) { l.stateRestored(); });
    listeners.call ([] (Listener& l) { l.allModulesChanged(); });
    restoreOnLoad = previous;
}

void ModuleManager::emptyModuleTree (const juce::ValueTree& properties)
{
    // Unheard: the modules are already unloaded, and emptying must not unload anything again.
    moduleTree.removeListener (this);
    moduleTree.removeAllChildren (nullptr);
    moduleTree.removeAllProperties (nullptr);
    freePrefixes.clear();
    for (int i = 0; i < numSlots; ++i)
        freePrefixes.add (juce::String::charToString ((juce::juce_wchar) ('A' + i)));
    if (properties.isValid())
        moduleTree.copyPropertiesFrom (properties, nullptr);
    moduleTree.addListener (this);
}

void ModuleManager::resetState()
{
    unloadAllModules();
    emptyModuleTree ({});
    // The table follows the emptied tree: rows of letters no module holds would move nothing.
    rebuildMacroMappings (false);

    listeners.call ([] (Listener& l) { l.stateRestored(); });
    listeners.call ([] (Listener& l) { l.allModulesChanged(); });
    postMacroMappingsChanged();
}

bool ModuleManager::replaceModuleState (int index, const juce::ValueTree& received)
{
    if (! isSlotIndex (index))
    {
        KORVEL_INVARIANT_FAILED ("module record for a slot outside 0..9, refused");
        return false;
    }
    if (! received.hasType (moduleType))
    {
        KORVEL_INVARIANT_FAILED ("module record of another type, refused");
        return false;
    }

    auto record = getModuleRecord (index);
    if (! record.isValid() || getInstance (index) == nullptr)
    {
        KORVEL_INVARIANT_FAILED ("module record for an empty slot, refused");
        return false;
    }
    if (! received.hasProperty (uidProperty) || (int) received[uidProperty] != (int) record[uidProperty])
    {
        KORVEL_INVARIANT_FAILED ("module record for another plug-in, refused");
        return false;
    }

    {
        const juce::ScopedWriteLock sl (slotsLock);
        // The slot's own index, letter and plug-in stay: they tie the record to its slot, its host
        // parameters and the loaded instance.
        for (int i = 0; i < received.getNumProperties(); ++i)
        {
            const auto name = received.getPropertyName (i);
            if (name != indexProperty && name != prefixProperty && name != uidProperty && name != ignoreProperty)
                record.setProperty (name, received[name], nullptr);
        }
        record.removeAllChildren (nullptr);
        for (const auto& child : received)
            record.appendChild (child.createCopy(), nullptr);
    }

    // Outside the write section: a plug-in may take its time over a new state, and the audio
    // thread must not wait for it.
    restorePluginState (index);
    rebuildMacroMappings (false);
    return true;
}

juce::String ModuleManager::getName() const
{
    return moduleTree.getProperty (nameProperty, "Default").toString();
}

//==============================================================================
void ModuleManager::removeMacroMappings (int letter)
{
    {
        const juce::ScopedWriteLock sl (slotsLock);
        juce::Array<juce::ValueTree> doomed;
        for (auto child : moduleTree)
            if (child.hasType (macroType))
            {
                KORVEL_INVARIANT (child.hasProperty (instanceProperty));
                if (letter == -1 || (int) child[instanceProperty] == letter)
                    doomed.add (child);
            }
        for (auto& row : doomed)
            moduleTree.removeChild (row, nullptr);
        rebuildMacroMappings (false);
    }
    postMacroMappingsChanged();
}

int ModuleManager::parameterCountOfLetter (int letter) const
{
    for (auto& slot : slots)
        if (slot->isOccupied() && (int) slot->letter == letter)
            return slot->instance->getParameters().size();
    return -1;
}

bool ModuleManager::readMacroRow (const juce::ValueTree& child, int& row, MacroMappingRow& values) const
{
    // Rows come from states, presets and the network: anything a row cannot hold is dropped.
    for (auto* property : { &rowProperty, &macroProperty, &instanceProperty, &parameterProperty })
        if (! child.hasProperty (*property))
        {
            KORVEL_INVARIANT_FAILED ("macro row without one of its properties, dropped");
            return false;
        }

    row = child[rowProperty];
    values.globalParameter = child[macroProperty];
    values.pluginInstance = child[instanceProperty];
    values.pluginParameter = child[parameterProperty];

    const auto count = parameterCountOfLetter (values.pluginInstance);
    if (! juce::isPositiveAndBelow (row, numMappingRows) || ! isMacroOrUnset (values.globalParameter)
        || ! isLetterCode (values.pluginInstance) || values.pluginParameter < -1
        || (count >= 0 && values.pluginParameter >= count))
    {
        KORVEL_INVARIANT_FAILED ("macro row out of range, dropped");
        return false;
    }
    return true;
}

void ModuleManager::rebuildMacroMappings (bool prune)
{
    const juce::ScopedWriteLock sl (slotsLock);
    macroMappings.fill ({});

    // Something else may have replaced the macros' texts (a macro can show its target's text).
    for (const auto& descriptor : macroDescriptors)
    {
        if (auto* macro = dynamic_cast<GenericParameterFloat*> (parameterManager.getParameter (descriptor.parameterID)))
            macro->stringFromValue = descriptor.stringFromValue;
        else
            KORVEL_INVARIANT_FAILED ("macro parameter of another type");
    }

    std::array<bool, numMappingRows> seen {};
    juce::Array<juce::ValueTree> stale;
    for (auto child : moduleTree)
    {
        if (! child.hasType (macroType))
            continue;

        int row = -1;
        MacroMappingRow values;
        // Writes go to the first child of an index, so a later one with the same index is not used.
        if (! readMacroRow (child, row, values) || seen[(size_t) row])
        {
            if (prune)
                stale.add (child);
            continue;
        }
        seen[(size_t) row] = true;

        // Only a restore prunes: its rows of a module whose plug-in failed to load go.
        if (prune && values.pluginInstance > 0 && values.pluginParameter >= 0 && parameterCountOfLetter (values.pluginInstance) < 0)
        {
            stale.add (child);
            continue;
        }
        macroMappings[(size_t) row] = values;
    }

    for (auto& child : stale)
        moduleTree.removeChild (child, nullptr);
}

ModuleManager::MacroMappingTable ModuleManager::getMacroMappings() const
{
    const juce::ScopedReadLock sl (slotsLock);
    MacroMappingTable table;
    std::array<bool, numMappingRows> seen {};
    for (auto child : moduleTree)
    {
        int row = -1;
        MacroMappingRow values;
        if (! child.hasType (macroType) || ! readMacroRow (child, row, values) || seen[(size_t) row])
            continue;
        seen[(size_t) row] = true;
        table[(size_t) row] = values;
        KORVEL_INVARIANT (values == macroMappings[(size_t) row]);
    }
    return table;
}

void ModuleManager::postMacroMappingsChanged()
{
    post ([] (ModuleManager& self)
    {
        const auto table = self.getMacroMappings();
        self.listeners.call ([&table] (Listener& l) { l.macroMappingsChanged (table); });
    });
}

void ModuleManager::setMacroMapping (int row, int macro, int letter, int parameter, bool force)
{
    if (! juce::isPositiveAndBelow (row, numMappingRows) || ! isMacroOrUnset (macro) || ! isLetterCode (letter) || parameter < -1)
    {
        KORVEL_INVARIANT_FAILED ("macro mapping out of range, refused");
        return;
    }

    int occupied = 0;
    // The row as it stands afterwards, which is what the event reports: a Follower told "-1" could
    // not tell a field kept from a field cleared.
    int resultingMacro = macro, resultingLetter = letter, resultingParameter = parameter;
    {
        const juce::ScopedWriteLock sl (slotsLock);
        juce::ValueTree existing;
        for (auto child : moduleTree)
            if (child.hasType (macroType))
            {
                KORVEL_INVARIANT (child.hasProperty (rowProperty));
                if ((int) child[rowProperty] == row)
                {
                    existing = child;
                    break;
                }
            }

        const auto keep = [force] (int value, const juce::var& current) { return (value >= 0 || force) ? value : (int) current; };
        resultingLetter = existing.isValid() ? keep (letter, existing[instanceProperty]) : letter;
        resultingParameter = existing.isValid() ? keep (parameter, existing[parameterProperty]) : parameter;
        resultingMacro = existing.isValid() ? keep (macro, existing[macroProperty]) : macro;
        const auto count = parameterCountOfLetter (resultingLetter);
        if (count >= 0 && resultingParameter >= count)
        {
            KORVEL_INVARIANT_FAILED ("macro mapping beyond the plug-in's parameters, refused");
            return;
        }

        if (existing.isValid())
        {
            if (macro >= 0 || force)
                existing.setProperty (macroProperty, macro, nullptr);
            if (letter >= 0 || force)
                existing.setProperty (instanceProperty, letter, nullptr);
            if (parameter >= 0 || force)
                existing.setProperty (parameterProperty, parameter, nullptr);
        }
        else
        {
            juce::ValueTree child (macroType);
            child.setProperty (rowProperty, row, nullptr);
            child.setProperty (macroProperty, macro, nullptr);
            child.setProperty (instanceProperty, letter, nullptr);
            child.setProperty (parameterProperty, parameter, nullptr);
            moduleTree.appendChild (child, nullptr);
        }
        rebuildMacroMappings (false);

        for (auto& slot : slots)
            occupied += slot->isOccupied() ? 1 : 0;
    }

    // Outside the write section, so the audio thread is not held up by the listeners' work.
    for (int i = 0; i < occupied; ++i)
        listeners.call ([&] (Listener& l) { l.macroMappingChanged (row, resultingMacro, resultingLetter, resultingParameter); });
    postMacroMappingsChanged();
}

void ModuleManager::setMacroLearnRow (int row)
{
    if (row < -1 || row >= numMappingRows)
    {
        KORVEL_INVARIANT_FAILED ("macro learn row out of range, refused");
        return;
    }
    learningRow.store (row);
    post ([row] (ModuleManager& self) { self.listeners.call ([row] (Listener& l) { l.macroLearnChanged (row); }); });
}

bool ModuleManager::enterSlotsReadUnlessBusy() const
{
    // Only the message thread may wait: the others (audio threads first) drop their work instead.
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    if (mm != nullptr && mm->isThisTheMessageThread())
    {
        slotsLock.enterRead();
        return true;
    }
    return slotsLock.tryEnterRead();
}

void ModuleManager::applyMacro (const juce::String& parameterID)
{
    if (linked.load())
        return;

    const auto value = parameterManager.getNormalisedValue (parameterID);
    if (! std::isfinite (value))
        return;

    // The slots read lock keeps every plug-in used here from being unloaded meanwhile.
    if (! enterSlotsReadUnlessBusy())
        return;

    for (int r = 0; r < numMappingRows; ++r)
    {
        const auto& row = macroMappings[(size_t) r];
        if (! row.isActive() || parameterID != macroDescriptors[(size_t) row.globalParameter].parameterID)
            continue;

        const auto slot = std::find_if (slots.begin(), slots.end(), [&row] (const std::unique_ptr<Slot>& s)
                                        { return s->isOccupied() && (int) s->letter == row.pluginInstance; });
        if (slot == slots.end())
        {
            KORVEL_INVARIANT_FAILED ("macro row of a letter no module holds");
            continue;
        }
        const auto& parameters = (*slot)->instance->getParameters();
        if (! juce::isPositiveAndBelow (row.pluginParameter, parameters.size()))
        {
            KORVEL_INVARIANT_FAILED ("macro row beyond the plug-in's parameters");
            continue;
        }

        const auto min = parameterManager.getValue (rowMinIds[(size_t) r]);
        const auto max = parameterManager.getValue (rowMaxIds[(size_t) r]);
        const auto target = juce::jlimit (0.0f, 1.0f, min + (max - min) * value);
        if (! std::isfinite (target))
            continue;

        const juce::ScopedTryLock cl (callbackLock);
        if (! cl.isLocked())
            break; // another thread applies or reverses: this change is dropped, nothing waits

        ++restoringState;
        parameters[row.pluginParameter]->setValueNotifyingHost (target);
        --restoringState;
    }

    slotsLock.exitRead();
}
//==============================================================================
void ModuleManager::setSearchPath (int formatIndex, const juce::FileSearchPath& path)
{
    if (! juce::isPositiveAndBelow (formatIndex, numFormats))
    {
        KORVEL_INVARIANT_FAILED ("search path of an unknown format");
        return;
    }
    scanner->setSearchPath (formatIndex, path);
}

juce::FileSearchPath ModuleManager::getSearchPath (int formatIndex) const
{
    if (! juce::isPositiveAndBelow (formatIndex, numFormats))
        return {};
    return scanner->getSearchPath (formatIndex);
}

//==============================================================================
void ModuleManager::prepareToPlay (float newSampleRate, int newBlockSize)
{
    const juce::ScopedReadLock sl (slotsLock);
    sampleRate = newSampleRate;
    blockSize = newBlockSize;

    for (auto& slot : slots)
    {
        if (slot->instance == nullptr)
            continue;
        auto& instance = *slot->instance;
        instance.releaseResources();
        configureInstance (instance);
        instance.prepareToPlay (sampleRate, blockSize);
        KORVEL_INVARIANT (slot->meter != nullptr || slot->pending);
        for (auto* gain : { &slot->dryGain, &slot->wetGain, &slot->inputGain })
            gain->smoother.setSampleRate (sampleRate);
        slot->dryDelay.reset();
        if (slot->meter != nullptr)
            slot->meter->setSampleRate (sampleRate);
    }

    bypassSmoother.setSampleRate (sampleRate);
    bypassSmoother.timeMs = 20.0f;
    bypassSmoother.updateCoefficient();
    bypassDelay.reset();

    // Room for the host's blocks now, so that the audio thread does not allocate.
    const auto channels = juce::jmax (maxInputChannels.load(), maxOutputChannels.load());
    workBuffer.setSize (channels, juce::jmax (1, blockSize), false, false, true);
    for (auto& slot : slots)
    {
        slot->dryBuffer.setSize (channels, juce::jmax (1, blockSize), false, false, true);
        slot->inputMagnitudes.resize ((size_t) juce::jmax (1, blockSize));
    }
}

void ModuleManager::setPlayHead (juce::AudioPlayHead* newPlayHead)
{
    if (newPlayHead == nullptr || ! slotsLock.tryEnterRead())
        return;
    for (auto& slot : slots)
        if (slot->isOccupied())
            slot->instance->setPlayHead (newPlayHead);
    slotsLock.exitRead();
}

int ModuleManager::getTotalLatency() const
{
    const juce::ScopedReadLock sl (slotsLock);
    int total = 0;
    for (auto& slot : slots)
        if (slot->isOccupied())
            total += slot->instance->getLatencySamples();
    return total;
}

void ModuleManager::updateLatency()
{
    const auto total = getTotalLatency();
    processor.setLatencySamples (total);
    bypassDelaySamples.store (juce::jlimit (0, maxBypassDelay, total));
}

void ModuleManager::audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details)
{
    if (details.latencyChanged)
        updateLatency();
}

void ModuleManager::audioProcessorParameterChanged (juce::AudioProcessor* plugin, int parameterIndex, float newValue)
{
    if (! std::isfinite (newValue))
        return;

    if (! enterSlotsReadUnlessBusy())
        return;

    int index = -1;
    for (int i = 0; i < numSlots; ++i)
        if (slots[(size_t) i]->isOccupied() && slots[(size_t) i]->instance.get() == plugin)
            index = i;

    // No slot while a plug-in is being loaded or unloaded: its report is not Korvel's business yet.
    if (index < 0) {}
    else if (! juce::isPositiveAndBelow (parameterIndex, slots[(size_t) index]->instance->getParameters().size()))
        KORVEL_INVARIANT_FAILED ("parameter report beyond the plug-in's parameters");
    else
    {
        const auto& slot = *slots[(size_t) index];
        // Straight through the array: a ListenerList's call is not safe on several threads at once,
        // and the array only changes under the write lock.
        for (auto* listener : listeners.getListeners())
            listener->pluginParameterChanged (index, parameterIndex, newValue);

        // Reports caused by Korvel's own writes are neither learned nor mapped back.
        if (restoringState.load() == 0)
        {
            const auto row = learningRow.exchange (-1);
            if (row >= 0)
            {
                // The row is written on the message thread: this thread may hold the plug-in's own
                // locks, and the write lock would wait for readers (the audio thread) that wait on them.
                const int letter = slot.letter;
                post ([row, letter, parameterIndex] (ModuleManager& self)
                {
                    if (self.findModuleByPrefix (juce::String::charToString ((juce::juce_wchar) letter)) >= 0)
                        self.setMacroMapping (row, -1, letter, parameterIndex, false);
                    self.listeners.call ([] (Listener& l) { l.macroLearnChanged (-1); });
                });
            }
            else if (! linked.load())
                reverseMapping (slot, parameterIndex, newValue);
        }
    }

    slotsLock.exitRead();
}

void ModuleManager::reverseMapping (const Slot& slot, int parameterIndex, float newValue)
{
    for (const auto& row : macroMappings)
    {
        if (row.pluginInstance != (int) slot.letter || row.pluginParameter != parameterIndex)
            continue;

        const juce::ScopedTryLock cl (callbackLock);
        if (! cl.isLocked())
            return; // another thread applies a macro: this touch is not mapped back
        if (! juce::isPositiveAndBelow (row.globalParameter, numMacros))
            continue; // a row without its macro moves nothing, and leaves the lock free for the others

        // The macro takes the plug-in's normalised value; setting it re-applies every row of that
        // macro on this thread (callbackLock admits it again), each through its own min and max.
        if (auto* macro = parameterManager.getParameter (macroDescriptors[(size_t) row.globalParameter].parameterID))
        {
            ++restoringState;
            macro->beginChangeGesture();
            macro->setValueNotifyingHost (juce::jlimit (0.0f, 1.0f, newValue));
            macro->endChangeGesture();
            --restoringState;
        }
    }
}

namespace
{
// A smoother that has landed on its target gives the target for every later step: whole blocks
// then take the fast path with exactly the values the per-sample path would give.
bool settle (SmootherGeneric<float>& smoother, float target)
{
    if (smoother.current != target)
        return false;
    smoother.previous = target;
    return true;
}

void applyGain (SmoothedGain& gain, juce::AudioBuffer<float>& buffer, int channels, int numSamples)
{
    if (settle (gain.smoother, gain.target))
    {
        if (gain.target != 1.0f)
            for (int c = 0; c < channels; ++c)
                juce::FloatVectorOperations::multiply (buffer.getWritePointer (c), gain.target, numSamples);
        return;
    }
    auto* left = buffer.getWritePointer (0);
    auto* right = channels > 1 ? buffer.getWritePointer (1) : nullptr;
    for (int s = 0; s < numSamples; ++s)
    {
        const auto g = gain.smoother.step (gain.target);
        left[s] *= g;
        if (right != nullptr)
            right[s] *= g;
    }
}

const float* rightOrNull (const juce::AudioBuffer<float>& buffer)
{
    return buffer.getNumChannels() > 1 ? buffer.getReadPointer (1) : nullptr;
}
} // namespace

void ModuleManager::processSlot (Slot& slot, int numSamples, juce::MidiBuffer& midi)
{
    if (slot.power == nullptr || slot.meter == nullptr)
    {
        KORVEL_INVARIANT_FAILED ("slot without parameters or meter");
        return;
    }

    const bool powered = slot.power->load() >= 0.5f;
    const bool isParallel = slot.parallel->load() >= 0.5f;
    slot.inputGain.target = ParameterTexts::dbToGain (slot.inputDb->load());

    const auto channels = workBuffer.getNumChannels();
    const auto mixChannels = juce::jmin (channels, 2);
    applyGain (slot.inputGain, workBuffer, mixChannels, numSamples);

    // Only a host that exceeds the block size it announced makes these allocate.
    if (slot.dryBuffer.getNumChannels() != channels || slot.dryBuffer.getNumSamples() != numSamples)
        slot.dryBuffer.setSize (channels, numSamples, false, false, true);
    if (slot.inputMagnitudes.size() < (size_t) numSamples)
        slot.inputMagnitudes.resize ((size_t) numSamples);
    auto* inputMagnitudes = slot.inputMagnitudes.data();
    Meter::magnitudesOf (workBuffer.getReadPointer (0), rightOrNull (workBuffer), inputMagnitudes, numSamples);
    for (int c = 0; c < channels; ++c)
        slot.dryBuffer.copyFrom (c, 0, workBuffer, c, 0, numSamples);

    auto& instance = *slot.instance;
    const auto pluginChannels = juce::jmax (instance.getTotalNumInputChannels(), instance.getTotalNumOutputChannels());
    // A plug-in of more than two channels always gets every channel it processes.
    auto& target = (instance.getTotalNumInputChannels() == maxInputChannels.load() || pluginChannels > 2) ? workBuffer : stereoView;

    if (powered)
        instance.processBlock (target, midi);
    else
        instance.processBlockBypassed (target, midi);

    if (instance.getTotalNumInputChannels() < stereoView.getNumChannels())
        workBuffer.copyFrom (1, 0, workBuffer, 0, 0, numSamples);

    if (! powered)
    {
        slot.meter->pushBlock (inputMagnitudes, nullptr, nullptr, numSamples);
        return;
    }

    if (! isParallel)
    {
        slot.meter->pushBlock (inputMagnitudes, workBuffer.getReadPointer (0), rightOrNull (workBuffer), numSamples);
        return;
    }

    // The dry signal waits for the plug-in's latency, in place in the dry buffer.
    const auto delay = juce::jlimit (0, maxDryDelay, instance.getLatencySamples());
    const auto* dryLeft = slot.dryBuffer.getReadPointer (0);
    slot.dryDelay.process (0, dryLeft, slot.dryBuffer.getWritePointer (0), numSamples, delay);
    slot.dryDelay.process (1, channels > 1 ? slot.dryBuffer.getReadPointer (1) : dryLeft,
                           channels > 1 ? slot.dryBuffer.getWritePointer (1) : nullptr, numSamples, delay);
    slot.dryDelay.advance (numSamples);

    slot.dryGain.target = ParameterTexts::dbToGain (slot.dryDb->load());
    slot.wetGain.target = ParameterTexts::dbToGain (slot.wetDb->load());

    const auto* delayedLeft = slot.dryBuffer.getReadPointer (0);
    const auto* delayedRight = channels > 1 ? slot.dryBuffer.getReadPointer (1) : delayedLeft;
    auto* wetLeft = workBuffer.getWritePointer (0);
    auto* wetRight = channels > 1 ? workBuffer.getWritePointer (1) : nullptr;
    for (int s = 0; s < numSamples; ++s)
    {
        const auto d = slot.dryGain.smoother.step (slot.dryGain.target);
        const auto w = slot.wetGain.smoother.step (slot.wetGain.target);
        wetLeft[s] = w * wetLeft[s] + d * delayedLeft[s];
        if (wetRight != nullptr)
            wetRight[s] = w * wetRight[s] + d * delayedRight[s];
    }
    slot.meter->pushBlock (inputMagnitudes, wetLeft, wetRight, numSamples);
}

void ModuleManager::process (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    // Loading only holds the write lock to exchange two pointers; a block that meets it passes
    // the host's audio through rather than wait on the audio thread.
    if (! slotsLock.tryEnterRead())
        return;

    const int numSamples = buffer.getNumSamples();
    if (maxInputChannels.load() > 0 && maxOutputChannels.load() > 0)
    {
        const auto channels = juce::jmax (maxInputChannels.load(), maxOutputChannels.load());
        if (workBuffer.getNumChannels() != channels || workBuffer.getNumSamples() != numSamples)
            workBuffer.setSize (channels, numSamples, false, true, true);
        stereoView.setDataToReferTo (workBuffer.getArrayOfWritePointers(), juce::jmin (channels, 2), numSamples);

        for (int c = 0; c < workBuffer.getNumChannels(); ++c)
        {
            if (c < buffer.getNumChannels())
                workBuffer.copyFrom (c, 0, buffer, c, 0, numSamples);
            else
                workBuffer.clear (c, 0, numSamples);
        }

        const bool bypassed = parameterManager.getValue ("bypass_param") != 0.0f
                              || parameterManager.getValue ("individual_bypass") != 0.0f;

        for (auto& slot : slots)
            if (slot->isOccupied())
                processSlot (*slot, numSamples, midi);

        // The host's input, delayed by the chain's latency, is what the bypass fades to.
        const auto channelsOut = juce::jmin (workBuffer.getNumChannels(), 2, buffer.getNumChannels());
        const auto gainTarget = bypassed ? 0.0f : 1.0f;
        const bool settled = settle (bypassSmoother, gainTarget);
        const auto delay = bypassDelaySamples.load();
        for (int c = 0; c < channelsOut; ++c)
            bypassDelay.process (c, buffer.getReadPointer (c), settled && ! bypassed ? nullptr : buffer.getWritePointer (c), numSamples, delay);
        bypassDelay.advance (numSamples);

        if (settled && ! bypassed)
        {
            for (int c = 0; c < channelsOut; ++c)
                buffer.copyFrom (c, 0, workBuffer, c, 0, numSamples);
        }
        else if (! settled)
        {
            for (int s = 0; s < numSamples; ++s)
            {
                const auto g = bypassSmoother.step (gainTarget);
                for (int c = 0; c < channelsOut; ++c)
                    buffer.setSample (c, s, buffer.getSample (c, s) * (1.0f - g) + g * workBuffer.getSample (c, s));
            }
        }
    }

    slotsLock.exitRead();
}

void ModuleManager::parameterChanged (juce::String parameterID)
{
    if (parameterID.startsWith ("Param"))
        applyMacro (parameterID);
}
