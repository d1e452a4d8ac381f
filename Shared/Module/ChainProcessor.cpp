#include "Module/ChainProcessor.h"

ChainProcessor::ChainProcessor (bool isLeader)
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withInput ("Sidechain", juce::AudioChannelSet::stereo(), false)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      parameters (*this, paramStateId.toString()),
      moduleManager (std::make_unique<ModuleManager> (isLeader, *this, parameters, moduleStateId.toString())),
      preferences ("preferences.vrel")
{
}

void ChainProcessor::prepareToPlay (double sampleRate, int maximumBlockSize)
{
    moduleManager->prepareToPlay ((float) sampleRate, maximumBlockSize);
    setLatencySamples (moduleManager->getTotalLatency());
}

void ChainProcessor::releaseResources()
{
}

void ChainProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const juce::ScopedNoDenormals noDenormals;
    parameters.dispatchPendingChanges();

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
    return layouts.getMainInputChannelSet() == output;
}

juce::AudioProcessorParameter* ChainProcessor::getBypassParameter() const
{
    return parameters.getParameter ("individual_bypass");
}

bool ChainProcessor::serialize (juce::XmlElement* element)
{
    if (element == nullptr)
        return false;

    if (auto xml = parameters.getValueTreeState().copyState().createXml())
        element->addChildElement (xml.release());
    if (auto xml = moduleManager->getModuleTree().createXml())
        element->addChildElement (xml.release());
    return true;
}

bool ChainProcessor::deserialize (juce::XmlElement* element)
{
    if (element == nullptr)
        return true;

    if (auto* paramState = element->getChildByName (paramStateId))
        parameters.replaceState (juce::ValueTree::fromXml (*paramState));

    if (auto* moduleState = element->getChildByName (moduleStateId))
        moduleManager->setState (juce::ValueTree::fromXml (*moduleState));

    return true;
}
