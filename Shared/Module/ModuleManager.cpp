#include "Module/ModuleManager.h"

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

ModuleManager::ModuleManager (bool leader, juce::AudioProcessor& owner, ParameterManager& parameters, const juce::String& type)
    : isLeader (leader), processor (owner), parameterManager (parameters), stateType (type), moduleTree (juce::Identifier (type))
{
    declareParameters();
    moduleTree.addListener (this);
}

ModuleManager::~ModuleManager()
{
    moduleTree.removeListener (this);
    masterReference.clear();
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
        parameterManager.addGenericParameter (unitDescriptor ("Macro" + juce::String (k) + "_min", "Macro " + juce::String (k) + " min", 0.0f));
        parameterManager.addGenericParameter (unitDescriptor ("Macro" + juce::String (k) + "_max", "Macro " + juce::String (k) + " max", 1.0f));
    }
}

void ModuleManager::addListener (Listener* listener)
{
    if (listener == nullptr)
    {
        KORVEL_INVARIANT_FAILED ("null ModuleManager listener");
        return;
    }
    listeners.add (listener);
}

void ModuleManager::removeListener (Listener* listener)
{
    listeners.remove (listener);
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

void ModuleManager::storePluginStates()
{
    // No plug-in is hosted yet: the records keep the states they came with.
}

void ModuleManager::setState (const juce::ValueTree& tree)
{
    if (! tree.hasType (juce::Identifier (stateType)))
    {
        KORVEL_INVARIANT_FAILED ("module tree of another type");
        return;
    }

    {
        const juce::ScopedWriteLock sl (slotsLock);
        moduleTree.copyPropertiesAndChildrenFrom (tree, nullptr);
    }

    listeners.call ([] (Listener& l) { l.stateRestored(); });
    listeners.call ([] (Listener& l) { l.allModulesChanged(); });
}

juce::String ModuleManager::getName() const
{
    return moduleTree.getProperty ("name", "Default").toString();
}

void ModuleManager::setSearchPath (int formatIndex, const juce::FileSearchPath& path)
{
    if (! juce::isPositiveAndBelow (formatIndex, numFormats))
    {
        KORVEL_INVARIANT_FAILED ("search path of an unknown format");
        return;
    }
    const juce::ScopedWriteLock sl (slotsLock);
    searchPaths[(size_t) formatIndex] = path;
}

juce::FileSearchPath ModuleManager::getSearchPath (int formatIndex) const
{
    if (! juce::isPositiveAndBelow (formatIndex, numFormats))
        return {};
    const juce::ScopedReadLock sl (slotsLock);
    return searchPaths[(size_t) formatIndex];
}

void ModuleManager::prepareToPlay (float newSampleRate, int newBlockSize)
{
    const juce::ScopedReadLock sl (slotsLock);
    sampleRate = newSampleRate;
    blockSize = newBlockSize;
}

void ModuleManager::setPlayHead (juce::AudioPlayHead* newPlayHead)
{
    playHead.store (newPlayHead);
}

void ModuleManager::process (juce::AudioBuffer<float>&, juce::MidiBuffer&)
{
    // With no module loaded the host's audio passes through untouched.
}

int ModuleManager::getTotalLatency() const
{
    return 0;
}

void ModuleManager::parameterChanged (juce::String)
{
}
