#include "PluginProcessor.h"

#include "PluginEditor.h"
#include "Net/Broadcast.h"
#include "Platform/BinaryXml.h"
#include "Platform/Invariant.h"
#include "Preferences/SearchPaths.h"

namespace
{
bool onMessageThread()
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    return mm != nullptr && (mm->isThisTheMessageThread() || mm->currentThreadHasLockedMessageManager());
}

// How long a host thread waits for the message thread to write the state.
constexpr int stateWriteTimeoutMs = 2000;
} // namespace

KorvelAudioProcessor::KorvelAudioProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withInput ("Sidechain", juce::AudioChannelSet::stereo(), false)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      parameters (*this, "ParamState"),
      preferences ("preferences.vrel"),
      presetManager (this, "preset", -1),
      server (*this)
{
    moduleManager = std::make_unique<ModuleManager> (true, *this, parameters, moduleStateId.toString());
    moduleManager->addListener (this);

    parameters.addCallbackListener (this, false);
    parameters.finalize();
    parameters.addCallbackListener (moduleManager.get(), true);

    for (int formatIndex : { 2, 0, 1 })
    {
        const auto folders = preferences.getOrCreate ("pluginSearchPath-" + juce::String (formatIndex),
                                                      SearchPaths::defaultFor (formatIndex));
        moduleManager->setSearchPath (formatIndex, SearchPaths::expand (folders.toString()));
    }
    moduleManager->reloadKnownPlugins (false);

    juce::Timer::callAfterDelay (startUpDelayMs, [weak = juce::WeakReference<KorvelAudioProcessor> (this)]
    {
        if (auto* self = weak.get(); self != nullptr && ! self->startInProgress)
            self->startServer (Net::Broadcast::noGroup, {}, false);
    });
}

KorvelAudioProcessor::~KorvelAudioProcessor()
{
    parameters.removeCallbackListener (this);
    parameters.removeCallbackListener (moduleManager.get());
    moduleManager->removeListener (this);
    masterReference.clear();
}

const juce::String KorvelAudioProcessor::getName() const
{
    return "Korvel Leader";
}

void KorvelAudioProcessor::prepareToPlay (double sampleRate, int maximumBlockSize)
{
    moduleManager->prepareToPlay ((float) sampleRate, maximumBlockSize);
    setLatencySamples (moduleManager->getTotalLatency());
}

void KorvelAudioProcessor::releaseResources()
{
}

void KorvelAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const juce::ScopedNoDenormals noDenormals;
    parameters.dispatchPendingChanges();

    for (auto channel = getTotalNumInputChannels(); channel < getTotalNumOutputChannels(); ++channel)
        buffer.clear (channel, 0, buffer.getNumSamples());

    moduleManager->setPlayHead (getPlayHead());
    moduleManager->process (buffer, midi);
}

double KorvelAudioProcessor::getTailLengthSeconds() const { return 0.0; }
bool KorvelAudioProcessor::acceptsMidi() const { return false; }
bool KorvelAudioProcessor::producesMidi() const { return false; }
juce::AudioProcessorEditor* KorvelAudioProcessor::createEditor() { return new KorvelAudioProcessorEditor (*this); }
bool KorvelAudioProcessor::hasEditor() const { return true; }
int KorvelAudioProcessor::getNumPrograms() { return 1; }
int KorvelAudioProcessor::getCurrentProgram() { return 0; }
void KorvelAudioProcessor::setCurrentProgram (int) {}
const juce::String KorvelAudioProcessor::getProgramName (int) { return {}; }
void KorvelAudioProcessor::changeProgramName (int, const juce::String&) {}

bool KorvelAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto output = layouts.getMainOutputChannelSet();
    if (output != juce::AudioChannelSet::mono() && output != juce::AudioChannelSet::stereo())
        return false;
    return layouts.getMainInputChannelSet() == output;
}

juce::AudioProcessorParameter* KorvelAudioProcessor::getBypassParameter() const
{
    return parameters.getParameter ("individual_bypass");
}

//==============================================================================
void KorvelAudioProcessor::getStateInformation (juce::MemoryBlock& destination)
{
    {
        const juce::ScopedLock sl (pendingStateLock);
        if (hasPendingState)
        {
            destination = pendingState;
            return;
        }
    }

    if (onMessageThread())
    {
        writeState (destination);
        return;
    }

    // The model belongs to the message thread: have it written there and wait for it.
    struct Request
    {
        juce::MemoryBlock state;
        juce::WaitableEvent done;
    };
    auto request = std::make_shared<Request>();
    const bool posted = juce::MessageManager::callAsync ([weak = juce::WeakReference<KorvelAudioProcessor> (this), request]
    {
        if (auto* self = weak.get())
            self->writeState (request->state);
        request->done.signal();
    });

    if (posted && request->done.wait (stateWriteTimeoutMs))
    {
        destination = request->state;
        return;
    }

    KORVEL_INVARIANT_FAILED ("state written off the message thread: the message thread did not answer");
    writeState (destination);
}

void KorvelAudioProcessor::writeState (juce::MemoryBlock& destination)
{
    {
        const juce::ScopedLock sl (pendingStateLock);
        if (hasPendingState)
        {
            destination = pendingState;
            return;
        }
    }

    moduleManager->storePluginStates();

    juce::XmlElement root (stateRootId);
    const auto entry = server.getEntry();
    root.setAttribute ("id", entry.isValid() ? entry.id : Net::Broadcast::noGroup);
    root.setAttribute ("name", entry.isValid() ? entry.name : juce::String());

    auto* child = root.createNewChildElement (presetChildId.toString());
    presetManager.writeCurrentPresetName (*child);
    serialize (child);

    BinaryXml::encodeInto (root, destination);
}

void KorvelAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 0)
        return;

    if (onMessageThread())
    {
        {
            const juce::ScopedLock sl (pendingStateLock);
            hasPendingState = false;
            pendingState.reset();
        }
        applyState (data, (size_t) sizeInBytes);
        return;
    }

    {
        const juce::ScopedLock sl (pendingStateLock);
        pendingState.replaceAll (data, (size_t) sizeInBytes);
        hasPendingState = true;
    }

    juce::MessageManager::callAsync ([weak = juce::WeakReference<KorvelAudioProcessor> (this)]
    {
        if (auto* self = weak.get())
            self->applyPendingState();
    });
}

void KorvelAudioProcessor::applyPendingState()
{
    juce::MemoryBlock state;
    {
        const juce::ScopedLock sl (pendingStateLock);
        if (! hasPendingState)
            return; // a later restore on the message thread, or an earlier job, took it
        state.swapWith (pendingState);
        hasPendingState = false;
    }
    applyState (state.getData(), state.getSize());
}

void KorvelAudioProcessor::applyState (const void* data, size_t size)
{
    auto root = BinaryXml::decode (data, size);
    if (root == nullptr || ! root->hasTagName (stateRootId.toString()))
        return;

    if (root->hasAttribute ("id") && root->hasAttribute ("name"))
        startServer (Net::Broadcast::sanitiseGroup (root->getIntAttribute ("id")), root->getStringAttribute ("name"), true);

    if (auto* child = root->getChildByName (presetChildId))
    {
        presetManager.restoreCurrentPresetName (*child);
        deserialize (child);
    }
}

//==============================================================================
bool KorvelAudioProcessor::serialize (juce::XmlElement* element)
{
    if (element == nullptr)
        return false;

    if (auto xml = parameters.getValueTreeState().copyState().createXml())
        element->addChildElement (xml.release());
    if (auto xml = moduleManager->getModuleTree().createXml())
        element->addChildElement (xml.release());
    return true;
}

bool KorvelAudioProcessor::deserialize (juce::XmlElement* element)
{
    if (element == nullptr)
        return true;

    if (auto* paramState = element->getChildByName (paramStateId))
        parameters.replaceState (juce::ValueTree::fromXml (*paramState));

    if (auto* moduleState = element->getChildByName (moduleStateId))
        moduleManager->setState (juce::ValueTree::fromXml (*moduleState));

    return true;
}

//==============================================================================
void KorvelAudioProcessor::parameterChanged (juce::String)
{
}

void KorvelAudioProcessor::connectionAdded (int)
{
}

void KorvelAudioProcessor::startServer (int group, const juce::String& name, bool)
{
    // The Leader is not published on the network yet: it stays unregistered.
    requestedGroup = group;
    listName = name;
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new KorvelAudioProcessor();
}
