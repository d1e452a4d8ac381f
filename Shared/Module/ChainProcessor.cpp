/*
 * Builds the processor shared by the Leader and the Follower and routes the host's state calls
 * through a SavedState wired with seven callbacks: capture, encode, compare, shown windows,
 * decode, apply host parameters and apply the rest. Changes to the module tree and reports from
 * hosted plug-ins mark that state for a new capture, so a save made off the message thread gets a
 * recent model. Capturing, comparing and restoring defer to the derived class through writeState,
 * hostParametersOf, isRestorable and applyState. A derived class must call startSaving last in its
 * constructor and stopPostedWork first in its destructor.
 */
#include "Module/ChainProcessor.h"

#include "Platform/BinaryXml.h"

// Order matters here: the module manager takes the parameter manager, and the SavedState lambdas
// reach both, so they are declared and built after them.
ChainProcessor::ChainProcessor (bool isLeader, const juce::Identifier& stateRootType)
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withInput ("Sidechain", juce::AudioChannelSet::stereo(), false)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      stateRootId (stateRootType),
      parameters (*this, paramStateId.toString()),
      moduleManager (std::make_unique<ModuleManager> (isLeader, *this, parameters, moduleStateId.toString())),
      preferences ("preferences.vrel"),
      savedState ({ [this] (std::uint32_t askPlugins) { return captureState (askPlugins); },
                    [this] (const juce::XmlElement& captured, juce::MemoryBlock& d) { encodeState (captured, d); },
                    [this] (const juce::XmlElement& captured) { return differsFromCapture (captured); },
                    [this] { return moduleManager->slotsWithWindowsShown(); },
                    [this] (const void* d, size_t size) { return decodeState (d, size); },
                    [this] (const juce::XmlElement& root) { applyHostParameters (root); },
                    [this] (const juce::XmlElement& root) { applyState (root); } })
{
    // Made here, so that jobs posted from a host's thread only ever copy it; the module
    // manager's too, which its own jobs take, on whichever thread they are posted from.
    self = this;
    juce::ignoreUnused (juce::WeakReference<ModuleManager> (moduleManager.get()));

    // The module tree is the same object for the manager's life: a handle of our own hears it.
    watchedModules = moduleManager->getModuleTree();
    watchedModules.addListener (this);
    // As a module manager listener this hears pluginParameterChanged and pluginStateChanged, which
    // mark slot i as bit 1u << slot for the next capture.
    moduleManager->addListener (this);
}

ChainProcessor::~ChainProcessor()
{
    // Runs even after a derived destructor has already called it; the isValid check then skips
    // removing the listeners a second time.
    stopPostedWork();
}

void ChainProcessor::startSaving()
{
    // A mask of 0 asks no hosted plug-in for its state, so this first capture only reads what the
    // records already hold.
    savedState.capture (0);
    onMessageThread ([] (ChainProcessor& processor) { processor.savedState.startWatching(); });
}

void ChainProcessor::stopPostedWork()
{
    // Closed first so that no pending restore is applied while the listeners are torn down.
    savedState.close();
    if (watchedModules.isValid())
    {
        watchedModules.removeListener (this);
        moduleManager->removeListener (this);
        watchedModules = {};
    }
    // Clearing the master makes every copy of self return null, so jobs still queued by
    // onMessageThread do nothing.
    masterReference.clear();
}

void ChainProcessor::treeChanged()
{
    // Storing the plug-ins' states is a capture's own doing.
    if (! storingPluginStates)
        savedState.captureSoon();
}

void ChainProcessor::onMessageThread (std::function<void (ChainProcessor&)> work)
{
    // The job holds the weak copy made in the constructor, not this, so it is dropped if the
    // processor has gone before it runs.
    savedState.onMessageThreadDo ([weak = self, work = std::move (work)]
    {
        if (auto* processor = weak.get())
            work (*processor);
    });
}

void ChainProcessor::prepareToPlay (double sampleRate, int maximumBlockSize)
{
    moduleManager->prepareToPlay ((float) sampleRate, maximumBlockSize);
    // Set only after prepareToPlay, so the total latency is that of the modules as prepared at
    // this rate and block size.
    setLatencySamples (moduleManager->getTotalLatency());
}

void ChainProcessor::releaseResources()
{
}

void ChainProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const juce::ScopedNoDenormals noDenormals;
    // Pending parameter changes are applied before the chain runs, so this block already uses
    // them.
    parameters.dispatchPendingChanges();

    // Output channels that have no input channel behind them are cleared before the chain adds to
    // them. Inputs include the sidechain, so with stereo main and sidechain (4 inputs, 2 outputs)
    // the loop does not run.
    for (auto channel = getTotalNumInputChannels(); channel < getTotalNumOutputChannels(); ++channel)
        buffer.clear (channel, 0, buffer.getNumSamples());

    moduleManager->process (buffer, midi, getPlayHead());
}

double ChainProcessor::getTailLengthSeconds() const { return 0.0; }
bool ChainProcessor::acceptsMidi() const { return false; }
bool ChainProcessor::producesMidi() const { return false; }
bool ChainProcessor::hasEditor() const { return true; }
int ChainProcessor::getNumPrograms() { return 1; }
int ChainProcessor::getCurrentProgram() { return 0; }
void ChainProcessor::setCurrentProgram (int) {}
const juce::String ChainProcessor::getProgramName (int) { return {}; }
void ChainProcessor::changeProgramName (int, const juce::String&) {}

bool ChainProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto output = layouts.getMainOutputChannelSet();
    if (output != juce::AudioChannelSet::mono() && output != juce::AudioChannelSet::stereo())
        return false;
    // Example: mono in with stereo out is refused, and so is a quad output. The sidechain's layout
    // is not checked.
    return layouts.getMainInputChannelSet() == output;
}

juce::AudioProcessorParameter* ChainProcessor::getBypassParameter() const
{
    return parameters.getParameter ("individual_bypass");
}

bool ChainProcessor::serialize (juce::XmlElement* element)
{
    // A null element counts as a failure here, while deserialize treats it as nothing to restore.
    if (element == nullptr)
        return false;

    if (auto xml = parameters.getValueTreeState().copyState().createXml())
    {
        // The value-tree state writes a value into its tree from a timer on the message thread;
        // made on a host's thread, that timer can run while the tree is still being built and
        // the value is then missing until the parameter moves. The parameter has it all along.
        for (auto* param : xml->getChildWithTagNameIterator ("PARAM"))
            if (! param->hasAttribute ("value"))
                if (auto* raw = parameters.getValueTreeState().getRawParameterValue (param->getStringAttribute ("id")))
                    param->setAttribute ("value", (double) raw->load());
        element->addChildElement (xml.release());
    }
    if (auto xml = moduleManager->getModuleTree().createXml())
    {
        // A list without a name is restored with an empty one: saved so, a state restored and
        // saved again gives the same bytes.
        if (! xml->hasAttribute ("name"))
            xml->setAttribute ("name", juce::String());
        element->addChildElement (xml.release());
    }
    return true;
}

bool ChainProcessor::deserialize (juce::XmlElement* element)
{
    if (element == nullptr)
        return true;

    // Each child is applied only if present: a state without the module list leaves the current
    // modules as they are.
    if (auto* paramState = element->getChildByName (paramStateId))
        parameters.replaceState (juce::ValueTree::fromXml (*paramState));

    if (auto* moduleState = element->getChildByName (moduleStateId))
        moduleManager->setState (juce::ValueTree::fromXml (*moduleState));

    return true;
}

//==============================================================================
void ChainProcessor::getStateInformation (juce::MemoryBlock& destination)
{
    savedState.get (destination);
}

void ChainProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    savedState.set (data, sizeInBytes);
}

std::unique_ptr<juce::XmlElement> ChainProcessor::captureState (std::uint32_t askPlugins)
{
    // A state without the trees (a linked Follower's) needs nothing of the plug-ins.
    juce::XmlElement beside (stateRootId);
    writeState (beside, false);
    // The plug-ins are asked only when a slot bit is set and the state actually carries the trees.
    if ((askPlugins & ModuleManager::allSlots) != 0 && beside.getChildByName (presetChildId) != nullptr)
    {
        const juce::ScopedValueSetter<bool> quiet (storingPluginStates, true);
        moduleManager->storePluginStates (askPlugins & ModuleManager::allSlots);
    }

    auto root = std::make_unique<juce::XmlElement> (stateRootId);
    // The second pass writes the full state, now including the plug-in states just stored.
    writeState (*root, true);
    return root;
}

void ChainProcessor::encodeState (const juce::XmlElement& captured, juce::MemoryBlock& destination)
{
    // Works on a copy so that the captured element stays unchanged for later encodes and
    // comparisons; only PARAM entries under P/ParamState get the live values.
    juce::XmlElement root (captured);
    if (auto* child = root.getChildByName (presetChildId))
        if (auto* paramState = child->getChildByName (paramStateId))
            for (auto* param : paramState->getChildWithTagNameIterator ("PARAM"))
                if (auto* raw = parameters.getValueTreeState().getRawParameterValue (param->getStringAttribute ("id")))
                    param->setAttribute ("value", juce::var ((double) raw->load()).toString()); // as the tree writes it

    BinaryXml::encodeInto (root, destination);
}

namespace
{
// Compares in order: the same attributes written in another order count as different.
bool sameAttributes (const juce::XmlElement& a, const juce::XmlElement& b)
{
    if (a.getNumAttributes() != b.getNumAttributes())
        return false;
    for (int i = 0; i < a.getNumAttributes(); ++i)
        if (a.getAttributeName (i) != b.getAttributeName (i) || a.getAttributeValue (i) != b.getAttributeValue (i))
            return false;
    return true;
}
} // namespace

bool ChainProcessor::differsFromCapture (const juce::XmlElement& captured)
{
    juce::XmlElement now (stateRootId);
    writeState (now, false);
    // The module tree is not compared here: its changes already trigger a capture through the tree
    // listener.
    if (! sameAttributes (now, captured))
        return true;

    auto* child = now.getChildByName (presetChildId);
    auto* capturedChild = captured.getChildByName (presetChildId);
    if (child == nullptr || capturedChild == nullptr)
        return (child == nullptr) != (capturedChild == nullptr);
    if (! sameAttributes (*child, *capturedChild))
        return true;

    // The parameter tree's own properties; its values are the parameters', read when saving.
    auto* capturedParams = capturedChild->getChildByName (paramStateId);
    const auto& tree = parameters.getValueTreeState().state;
    // A P without a parameter tree, or one with a different number of properties, counts as
    // changed.
    if (capturedParams == nullptr || capturedParams->getNumAttributes() != tree.getNumProperties())
        return true;
    for (int i = 0; i < tree.getNumProperties(); ++i)
    {
        const auto name = tree.getPropertyName (i);
        if (! capturedParams->hasAttribute (name.toString()) || capturedParams->getStringAttribute (name.toString()) != tree[name].toString())
            return true;
    }
    return false;
}

std::unique_ptr<juce::XmlElement> ChainProcessor::decodeState (const void* data, size_t size)
{
    auto root = BinaryXml::decode (data, size);
    // Undecodable data or a foreign root calls stateRejected; a correct root that isRestorable
    // refuses is dropped without that call.
    if (root == nullptr || ! root->hasTagName (stateRootId.toString()))
    {
        stateRejected();
        return nullptr;
    }
    return isRestorable (*root) ? std::move (root) : nullptr;
}

bool ChainProcessor::isRestorable (const juce::XmlElement&)
{
    // The base class accepts every state of its own root.
    return true;
}

void ChainProcessor::applyHostParameters (const juce::XmlElement& root)
{
    // A null from hostParametersOf means this restore sets no host parameter.
    if (auto* paramState = hostParametersOf (root))
        parameters.setValuesFrom (juce::ValueTree::fromXml (*paramState));
}

void ChainProcessor::restoreTrees (const juce::XmlElement& child)
{
    // The values set earlier by applyHostParameters are kept; only the tree around them is
    // replaced, and the module list is reloaded after it.
    if (auto* paramState = child.getChildByName (paramStateId))
        parameters.replaceStateKeepingValues (juce::ValueTree::fromXml (*paramState));

    if (auto* moduleState = child.getChildByName (moduleStateId))
        moduleManager->setState (juce::ValueTree::fromXml (*moduleState));
}
