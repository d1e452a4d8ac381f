#include "Module/MacroMappings.h"

#include "Module/ModuleChain.h"
#include "Parameter/GenericParameterFloat.h"
#include "Parameter/ParameterTexts.h"
#include "Platform/Invariant.h"
#include "Platform/MessageThread.h"

namespace
{
const juce::Identifier macroType ("globalMacro"), instanceProperty ("pluginInstance"), rowProperty ("index"),
    macroProperty ("globalParameter"), parameterProperty ("pluginParameter");

// The macro table's "no plug-in" entry: a code that names no module.
constexpr int noModuleCode = 1;

bool isLetterCode (int letter)
{
    return letter == -1 || letter == noModuleCode || (letter >= 'A' && letter < 'A' + Limits::numSlots);
}

bool isMacroOrUnset (int macro) { return macro >= -1 && macro < Limits::numMacros; }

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

MacroMappings::MacroMappings (juce::ValueTree& tree, ModuleChain& moduleChain, ParameterManager& parameters,
                              const std::atomic<bool>& isLinked, std::function<int (int)> countOf, std::function<int()> modules)
    : moduleTree (tree), chain (moduleChain), parameterManager (parameters), linked (isLinked),
      parameterCount (std::move (countOf)), moduleCount (std::move (modules))
{
    // Made here: the framework makes a weak reference's shared pointer on first use without a
    // lock, and jobs are posted from several threads at once.
    juce::ignoreUnused (juce::WeakReference<MacroMappings> (this));
}

MacroMappings::~MacroMappings()
{
    masterReference.clear();
}

void MacroMappings::declareParameters()
{
    macroDescriptors.clear();
    for (int j = 1; j <= Limits::numMacros; ++j)
    {
        auto d = unitDescriptor ("Param" + juce::String (j), "Macro " + juce::String (j), 1.0f);
        d.stringFromValue = ParameterTexts::percentText;
        macroDescriptors.push_back (d);
        parameterManager.addGenericParameter (d);
    }

    for (int k = 1; k <= Limits::numMappingRows; ++k)
    {
        rowMinIds[(size_t) k - 1] = "Macro" + juce::String (k) + "_min";
        rowMaxIds[(size_t) k - 1] = "Macro" + juce::String (k) + "_max";
        parameterManager.addGenericParameter (unitDescriptor (rowMinIds[(size_t) k - 1], "Macro " + juce::String (k) + " min", 0.0f));
        parameterManager.addGenericParameter (unitDescriptor (rowMaxIds[(size_t) k - 1], "Macro " + juce::String (k) + " max", 1.0f));
    }
}

void MacroMappings::addListener (Listener* listener) { listeners.add (listener); }
void MacroMappings::removeListener (Listener* listener) { listeners.remove (listener); }

bool MacroMappings::readRow (const juce::ValueTree& child, int& row, MacroMappingRow& values) const
{
    // Rows come from states, presets and the network: anything a row cannot hold is dropped.
    for (auto* property : { &rowProperty, &macroProperty, &instanceProperty, &parameterProperty })
        if (! child.hasProperty (*property))
        {
            KORVEL_REJECTED ("macro row without one of its properties, dropped");
            return false;
        }

    row = child[rowProperty];
    values.globalParameter = child[macroProperty];
    values.pluginInstance = child[instanceProperty];
    values.pluginParameter = child[parameterProperty];

    const auto count = parameterCount (values.pluginInstance);
    if (! juce::isPositiveAndBelow (row, Limits::numMappingRows) || ! isMacroOrUnset (values.globalParameter)
        || ! isLetterCode (values.pluginInstance) || values.pluginParameter < -1
        || (count >= 0 && values.pluginParameter >= count))
    {
        KORVEL_REJECTED ("macro row out of range, dropped");
        return false;
    }
    return true;
}

void MacroMappings::rebuild (bool prune)
{
    table.fill ({});

    // Something else may have replaced the macros' texts (a macro can show its target's text).
    for (const auto& descriptor : macroDescriptors)
    {
        if (auto* macro = dynamic_cast<GenericParameterFloat*> (parameterManager.getParameter (descriptor.parameterID)))
            macro->setStringFromValue (descriptor.stringFromValue);
        else
            KORVEL_INVARIANT_FAILED ("macro parameter of another type");
    }

    std::array<bool, Limits::numMappingRows> seen {};
    juce::Array<juce::ValueTree> stale;
    for (auto child : moduleTree)
    {
        if (! child.hasType (macroType))
            continue;

        int row = -1;
        MacroMappingRow values;
        // Writes go to the first child of an index, so a later one with the same index is not used.
        if (! readRow (child, row, values) || seen[(size_t) row])
        {
            if (prune)
                stale.add (child);
            continue;
        }
        seen[(size_t) row] = true;

        // Only a restore prunes: its rows of a module whose plug-in failed to load go.
        if (prune && MacroMappingRow::isModuleLetter (values.pluginInstance) && values.pluginParameter >= 0
            && parameterCount (values.pluginInstance) < 0)
        {
            stale.add (child);
            continue;
        }
        table[(size_t) row] = values;
    }

    for (auto& child : stale)
        moduleTree.removeChild (child, nullptr);
}

void MacroMappings::publishTable()
{
    auto next = chain.copyCurrent();
    next->macros = table;
    chain.publish (std::move (next));
}

MacroMappingTable MacroMappings::getMacroMappings() const
{
    MacroMappingTable rows;
    std::array<bool, Limits::numMappingRows> seen {};
    for (auto child : moduleTree)
    {
        int row = -1;
        MacroMappingRow values;
        if (! child.hasType (macroType) || ! readRow (child, row, values) || seen[(size_t) row])
            continue;
        seen[(size_t) row] = true;
        rows[(size_t) row] = values;
        KORVEL_INVARIANT (values == table[(size_t) row]);
    }
    return rows;
}

void MacroMappings::postMappingsChanged()
{
    MessageThread::post (*this, [] (MacroMappings& self)
    {
        const auto rows = self.getMacroMappings();
        self.listeners.call ([&rows] (Listener& l) { l.macroMappingsChanged (rows); });
    });
}

void MacroMappings::remove (int letter)
{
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
    rebuild (false);
    publishTable();
    postMappingsChanged();
}

void MacroMappings::setMacroMapping (int row, int macro, int letter, int parameter, bool force)
{
    if (! juce::isPositiveAndBelow (row, Limits::numMappingRows) || ! isMacroOrUnset (macro) || ! isLetterCode (letter) || parameter < -1)
    {
        KORVEL_REJECTED ("macro mapping out of range, refused");
        return;
    }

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

    // The row as it stands afterwards, which is what the event reports: a Follower told "-1" could
    // not tell a field kept from a field cleared.
    const auto keep = [force] (int value, const juce::var& current) { return (value >= 0 || force) ? value : (int) current; };
    const auto resultingLetter = existing.isValid() ? keep (letter, existing[instanceProperty]) : letter;
    const auto resultingParameter = existing.isValid() ? keep (parameter, existing[parameterProperty]) : parameter;
    const auto resultingMacro = existing.isValid() ? keep (macro, existing[macroProperty]) : macro;
    const auto count = parameterCount (resultingLetter);
    if (count >= 0 && resultingParameter >= count)
    {
        KORVEL_REJECTED ("macro mapping beyond the plug-in's parameters, refused");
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
    rebuild (false);
    publishTable();

    const auto occupied = moduleCount();
    for (int i = 0; i < occupied; ++i)
        listeners.call ([&] (Listener& l) { l.macroMappingChanged (row, resultingMacro, resultingLetter, resultingParameter); });
    postMappingsChanged();
}

void MacroMappings::setLearnRow (int row)
{
    if (row < -1 || row >= Limits::numMappingRows)
    {
        KORVEL_INVARIANT_FAILED ("macro learn row out of range, refused");
        return;
    }
    learningRow.store (row);
    MessageThread::post (*this, [row] (MacroMappings& self) { self.listeners.call ([row] (Listener& l) { l.macroLearnChanged (row); }); });
}

//==============================================================================
namespace
{
const ModuleSlot* slotOfLetter (const ModuleChain::Snapshot& chain, int letter)
{
    for (auto& slot : chain.slots)
        if (slot != nullptr && (int) slot->letter == letter)
            return slot.get();
    return nullptr;
}
} // namespace

void MacroMappings::applyMacro (const juce::String& parameterID)
{
    if (linked.load())
        return;

    const auto value = parameterManager.getNormalisedValue (parameterID);
    if (! std::isfinite (value))
        return;

    // The reader keeps every plug-in used here alive, and never waits.
    const ModuleChain::Reader current (chain);
    for (int r = 0; r < Limits::numMappingRows; ++r)
    {
        const auto& row = current->macros[(size_t) r];
        if (! row.isActive() || parameterID != macroDescriptors[(size_t) row.globalParameter].parameterID)
            continue;

        // A row may name a letter whose module is not there (set before it, or its plug-in did not
        // load), or a parameter its plug-in lacks: it moves nothing. No report: this may be the
        // audio thread (host automation), where no text is built or written; rows from outside
        // are checked where they are read.
        const auto* slot = slotOfLetter (*current, row.pluginInstance);
        if (slot == nullptr)
            continue;
        const auto& parameters = slot->instance->getParameters();
        if (! juce::isPositiveAndBelow (row.pluginParameter, parameters.size()))
            continue;

        const auto min = parameterManager.getValue (rowMinIds[(size_t) r]);
        const auto max = parameterManager.getValue (rowMaxIds[(size_t) r]);
        const auto target = juce::jlimit (0.0f, 1.0f, min + (max - min) * value);
        if (! std::isfinite (target))
            continue;

        const juce::ScopedTryLock cl (callbackLock);
        if (! cl.isLocked())
            break; // another thread applies or reverses: this change is dropped, nothing waits

        const OwnWrite own (*this);
        parameters[row.pluginParameter]->setValueNotifyingHost (target);
    }
}

void MacroMappings::pluginParameterTouched (int letter, int parameterIndex, float newValue)
{
    // Reports caused by Korvel's own writes are neither learned nor mapped back.
    if (ownWrites.load() != 0)
        return;

    const auto row = learningRow.exchange (-1);
    if (row >= 0)
    {
        // The row is written on the message thread: this thread may hold the plug-in's own locks.
        MessageThread::post (*this, [row, letter, parameterIndex] (MacroMappings& self)
        {
            if (self.parameterCount (letter) >= 0)
                self.setMacroMapping (row, -1, letter, parameterIndex, false);
            self.listeners.call ([] (Listener& l) { l.macroLearnChanged (-1); });
        });
        return;
    }
    if (linked.load())
        return;

    const ModuleChain::Reader current (chain);
    for (const auto& row : current->macros)
    {
        if (row.pluginInstance != letter || row.pluginParameter != parameterIndex)
            continue;

        const juce::ScopedTryLock cl (callbackLock);
        if (! cl.isLocked())
            return; // another thread applies a macro: this touch is not mapped back
        if (! juce::isPositiveAndBelow (row.globalParameter, Limits::numMacros))
            continue; // a row without its macro moves nothing, and leaves the lock free for the others

        // The macro takes the plug-in's normalised value; setting it re-applies every row of that
        // macro on this thread (callbackLock admits it again), each through its own min and max.
        if (auto* macro = parameterManager.getParameter (macroDescriptors[(size_t) row.globalParameter].parameterID))
        {
            const OwnWrite own (*this);
            macro->beginChangeGesture();
            macro->setValueNotifyingHost (juce::jlimit (0.0f, 1.0f, newValue));
            macro->endChangeGesture();
        }
    }
}
