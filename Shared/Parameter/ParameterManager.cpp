/*
 * Collects parameter declarations into a layout, hands them to an AudioProcessorValueTreeState in
 * finalize, and from then on relays every change. The order of calls matters: parameters are added
 * before finalize, and values are read or set after it, since getParameter returns null until
 * finalize has run. The value-tree state's callback arrives on any thread. It calls each immediate
 * listener at once from a fixed array of atomic slots, and marks the parameter's index in a
 * CoalescedChanges set. dispatchPendingChanges then drains that set on the audio thread, under
 * pendingLock, into the deferred listeners. Every restore passes through sanitised, which copies
 * an outside tree and drops or limits its values before any of it reaches the state.
 */
#include "Parameter/ParameterManager.h"

#include "Parameter/ParameterTexts.h"
#include "Platform/Invariant.h"
#include "Platform/MessageThread.h"

//==============================================================================
ParameterManager::ParameterManager (juce::AudioProcessor& processorIn, const juce::String& type)
    : processor (processorIn), stateType (type)
{
}

// Listeners are registered only in finalize, so they are removed only when the state exists.
ParameterManager::~ParameterManager()
{
    if (valueTreeState != nullptr)
        for (auto& id : declaredIDs)
            valueTreeState->removeParameterListener (id, this);
}

// An identifier's index is its position in declaredIDs. Adding a duplicate identifier, or adding
// anything after finalize, breaks a checked invariant.
void ParameterManager::addToLayout (std::unique_ptr<juce::RangedAudioParameter> parameter, const juce::String& parameterID)
{
    KORVEL_INVARIANT (valueTreeState == nullptr);
    KORVEL_INVARIANT (! indexOfID.contains (parameterID));
    indexOfID.set (parameterID, declaredIDs.size());
    declaredIDs.add (parameterID);
    layout.push_back (std::move (parameter));
}

void ParameterManager::addParameter (ParameterDescriptor d)
{
    const juce::ParameterID id { d.parameterID, 0 };
    const auto category = (juce::AudioProcessorParameter::Category) d.category;

    switch (d.type)
    {
        // The descriptor's text functions work in floats, so the bool is passed as 1 or 0, and any
        // non-zero parsed value counts as true.
        case ParameterDescriptor::Bool:
        {
            auto attributes = juce::AudioParameterBoolAttributes().withLabel (d.label).withCategory (category);
            if (auto toText = d.stringFromValue)
                attributes = attributes.withStringFromValueFunction ([toText] (bool v, int length) { return toText (v ? 1.0f : 0.0f, length); });
            if (auto fromText = d.valueFromString)
                attributes = attributes.withValueFromStringFunction ([fromText] (const juce::String& t) { return fromText (t) != 0.0f; });
            addToLayout (std::make_unique<juce::AudioParameterBool> (id, d.name, d.defaultValue != 0.0f, attributes), d.parameterID);
            break;
        }

        // The range's start and end and the default are truncated to ints, and the range's
        // interval is not used. A parsed value is truncated toward zero, so a text giving 2.7
        // yields 2.
        case ParameterDescriptor::Int:
        {
            auto attributes = juce::AudioParameterIntAttributes().withLabel (d.label).withCategory (category);
            if (auto toText = d.stringFromValue)
                attributes = attributes.withStringFromValueFunction ([toText] (int v, int length) { return toText ((float) v, length); });
            if (auto fromText = d.valueFromString)
                attributes = attributes.withValueFromStringFunction ([fromText] (const juce::String& t) { return (int) fromText (t); });
            addToLayout (std::make_unique<juce::AudioParameterInt> (id, d.name, (int) d.range.start, (int) d.range.end,
                                                                    (int) d.defaultValue, attributes),
                         d.parameterID);
            break;
        }

        // The default text maps an index to its choice name, or to an empty string when the index
        // is out of range. The default parser matches names case-sensitively, and an unknown text
        // (index -1) is raised to 0, so it selects the first choice.
        case ParameterDescriptor::Choice:
        {
            auto choices = d.choices;
            auto toText = d.stringFromValue;
            auto fromText = d.valueFromString;
            if (! toText)
                toText = [choices] (float v, int) { const auto i = (int) v; return juce::isPositiveAndBelow (i, choices.size()) ? choices[i] : juce::String(); };
            if (! fromText)
                fromText = [choices] (const juce::String& t) { return (float) juce::jmax (0, choices.indexOf (t, false)); };

            auto attributes = juce::AudioParameterChoiceAttributes()
                                  .withLabel (d.label)
                                  .withCategory (category)
                                  .withStringFromValueFunction ([toText] (int v, int length) { return toText ((float) v, length); })
                                  .withValueFromStringFunction ([fromText] (const juce::String& t) { return (int) fromText (t); });
            addToLayout (std::make_unique<juce::AudioParameterChoice> (id, d.name, choices, (int) d.defaultValue, attributes), d.parameterID);
            break;
        }

        // Any type number that is not otherwise handled also lands here. The default text is one
        // decimal followed directly by the label, so 2 with the label "%" reads "2.0%".
        case ParameterDescriptor::Float:
        default:
        {
            auto toText = d.stringFromValue;
            auto fromText = d.valueFromString;
            if (! toText)
                toText = [label = d.label] (float v, int) { return juce::String (v, 1) + label; };
            if (! fromText)
                fromText = ParameterTexts::parseNumber;

            auto attributes = juce::AudioParameterFloatAttributes()
                                  .withLabel (d.label)
                                  .withCategory (category)
                                  .withStringFromValueFunction (toText)
                                  .withValueFromStringFunction (fromText);
            addToLayout (std::make_unique<juce::AudioParameterFloat> (id, d.name, d.range, d.defaultValue, attributes), d.parameterID);
            break;
        }
    }
}

// Always builds a GenericParameterFloat in the generic category. Because both text functions are
// filled in here, with two decimals and parseNumber, that class's interval-based default text is
// never used on this path.
void ParameterManager::addGenericParameter (ParameterDescriptor d)
{
    if (! d.stringFromValue)
        d.stringFromValue = ParameterTexts::twoDecimalsText;
    if (! d.valueFromString)
        d.valueFromString = ParameterTexts::parseNumber;

    addToLayout (std::make_unique<GenericParameterFloat> (juce::ParameterID { d.parameterID, 0 }, d.name, d.range, d.defaultValue,
                                                          d.label, juce::AudioProcessorParameter::genericParameter,
                                                          d.stringFromValue, d.valueFromString),
                 d.parameterID);
}

// A second call is reported and otherwise ignored, so the parameters already handed over stay as
// they are.
void ParameterManager::finalize()
{
    if (valueTreeState != nullptr)
    {
        KORVEL_INVARIANT_FAILED ("ParameterManager::finalize called twice");
        return;
    }

    juce::AudioProcessorValueTreeState::ParameterLayout parameterLayout;
    for (auto& parameter : layout)
        parameterLayout.add (std::move (parameter));
    layout.clear();

    const auto count = declaredIDs.size();
    // Every declared identifier starts out queued: the first block delivers them all once, in order.
    changes.allocate (count, true);
    // Sized so one block can deliver every index at once, and never smaller than one, so that
    // delivery.data() points at storage even when there are no parameters.
    delivery.resize ((size_t) juce::jmax (1, count));

    // The value-tree state starts its timer before it has its parameters, and the timer runs on
    // the message thread: a host that constructs on its own thread keeps that thread out until
    // the state is whole.
    std::unique_ptr<juce::MessageManagerLock> keepOut;
    // The lock is taken only off the message thread, and only when a message manager exists. It is
    // held until keepOut goes out of scope at the end of the function, after the listeners are
    // added.
    if (! MessageThread::isCurrent() && juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        keepOut = std::make_unique<juce::MessageManagerLock>();
    valueTreeState = std::make_unique<juce::AudioProcessorValueTreeState> (processor, nullptr, juce::Identifier (stateType),
                                                                           std::move (parameterLayout));
    // Changes before this point are not relayed, but the set allocated above already holds every
    // index.
    for (auto& id : declaredIDs)
        valueTreeState->addParameterListener (id, this);
}

// For an immediate listener, the first pass turns away a duplicate. The second pass claims the
// first empty slot by compare-exchange, so two concurrent adds never take the same slot. A fifth
// listener is reported and dropped. A deferred listener is added under pendingLock.
void ParameterManager::addCallbackListener (CallbackListener* listener, bool immediate)
{
    if (immediate)
    {
        for (auto& slot : immediateListeners)
            if (slot.load() == listener)
                return;
        for (auto& slot : immediateListeners)
        {
            CallbackListener* empty = nullptr;
            if (slot.compare_exchange_strong (empty, listener))
                return;
        }
        KORVEL_INVARIANT_FAILED ("too many immediate parameter listeners");
        return;
    }

    const juce::ScopedLock sl (pendingLock);
    deferredListeners.add (listener);
}

// Clears every slot that holds this listener; the compare-exchange leaves a slot alone if another
// thread changed it meanwhile. Taking pendingLock then waits out any delivery in progress before
// the deferred list changes.
void ParameterManager::removeCallbackListener (CallbackListener* listener)
{
    for (auto& slot : immediateListeners)
    {
        auto* expected = listener;
        slot.compare_exchange_strong (expected, nullptr);
    }
    const juce::ScopedLock sl (pendingLock);
    deferredListeners.remove (listener);
}

juce::AudioProcessorValueTreeState& ParameterManager::getValueTreeState()
{
    KORVEL_INVARIANT (valueTreeState != nullptr);
    return *valueTreeState;
}

namespace
{
const juce::Identifier paramType ("PARAM"), idProperty ("id"), valueProperty ("value");
}

// Fails for a tree of another type, and for any tree before finalize, because a state must exist
// to look the parameters up.
juce::ValueTree ParameterManager::sanitised (const juce::ValueTree& tree) const
{
    // The type by its name: the value-tree state's own tree is the message thread's, and this
    // runs on a restoring host's thread too.
    if (valueTreeState == nullptr || ! tree.hasType (juce::Identifier (stateType)))
    {
        KORVEL_REJECTED ("parameter state of another type");
        return {};
    }

    auto copy = tree.createCopy();
    // Each child is a handle onto the copy's own child, so the changes below alter the copy that
    // is returned.
    for (auto child : copy)
    {
        if (! child.hasType (paramType))
            continue;

        // Children that name no declared parameter, or that have no value, are kept unchanged.
        auto* parameter = getParameter (child.getProperty (idProperty).toString());
        if (parameter == nullptr || ! child.hasProperty (valueProperty))
            continue;

        const auto& v = child.getProperty (valueProperty);
        const auto number = (double) v;
        // A value counts as a number when it is a numeric or bool variant, or a trimmed non-empty
        // string made only of digits, signs, points and exponent letters, and only when it
        // converts to a finite number. For example, "12.5" is kept, while "abc" and "nan" are
        // dropped.
        const bool isNumber = (v.isDouble() || v.isInt() || v.isInt64() || v.isBool()
                               || (v.isString() && v.toString().trim().containsOnly ("0123456789+-.eE") && v.toString().trim().isNotEmpty()))
                              && std::isfinite (number);
        if (! isNumber)
        {
            // With the property gone, the value-tree state gives this parameter its default.
            child.removeProperty (valueProperty, nullptr);
            continue;
        }

        const auto& range = parameter->getNormalisableRange();
        // Limited in plain units but not snapped: 30 for a 0..20 range becomes 20.
        child.setProperty (valueProperty, juce::jlimit (range.start, range.end, (float) number), nullptr);
    }
    return copy;
}

void ParameterManager::replaceState (const juce::ValueTree& tree)
{
    // A tree of another type leaves the current state untouched.
    if (auto copy = sanitised (tree); copy.isValid())
        valueTreeState->replaceState (copy);
}

// An invalid copy has no children, so a tree of another type sets nothing.
void ParameterManager::setValuesFrom (const juce::ValueTree& tree)
{
    const auto copy = sanitised (tree);
    for (const auto& child : copy)
    {
        if (! child.hasType (paramType))
            continue;
        auto* parameter = getParameter (child.getProperty (idProperty).toString());
        if (parameter == nullptr)
            continue;

        // As the value-tree state takes a child without a value: the parameter's default.
        const auto plain = child.hasProperty (valueProperty) ? (float) child.getProperty (valueProperty)
                                                             : parameter->convertFrom0to1 (parameter->getDefaultValue());
        const auto normalised = parameter->convertTo0to1 (plain);
        // Only a parameter whose normalised value actually differs is set, so the host is told
        // about real changes only.
        if (parameter->getValue() != normalised)
            parameter->setValueNotifyingHost (normalised);
    }
}

bool ParameterManager::isDeclaredParameter (const juce::ValueTree& child) const
{
    return child.hasType (paramType) && getParameter (child.getProperty (idProperty).toString()) != nullptr;
}

void ParameterManager::replaceStateKeepingValues (const juce::ValueTree& tree)
{
    const auto copy = sanitised (tree);
    if (! copy.isValid())
        return;

    // The declared parameters' children stay: the value-tree state writes each one's value from
    // the parameter, and a child put in its place would set the parameter from a value that a
    // host's thread may have changed meanwhile.
    auto& state = valueTreeState->state;
    state.copyPropertiesFrom (copy, nullptr);
    // The loop runs backwards, so removing a child does not shift the indices still to be visited.
    for (auto i = state.getNumChildren(); --i >= 0;)
        if (! isDeclaredParameter (state.getChild (i)))
            state.removeChild (i, nullptr);
    for (const auto& child : copy)
        if (! isDeclaredParameter (child))
            state.appendChild (child.createCopy(), nullptr);
}

// Returns null before finalize, or for an identifier that was never declared.
juce::RangedAudioParameter* ParameterManager::getParameter (const juce::String& parameterID) const
{
    return valueTreeState != nullptr ? valueTreeState->getParameter (parameterID) : nullptr;
}

float ParameterManager::getValue (const juce::String& parameterID) const
{
    // Reads the raw plain value, an atomic held by the value-tree state, without going through the
    // parameter object.
    if (valueTreeState != nullptr)
        if (auto* raw = valueTreeState->getRawParameterValue (parameterID))
            return raw->load();

    KORVEL_INVARIANT_FAILED ("getValue of an undeclared parameter");
    return 0.0f;
}

float ParameterManager::getNormalisedValue (const juce::String& parameterID) const
{
    if (auto* parameter = getParameter (parameterID))
        return parameter->getValue();

    KORVEL_INVARIANT_FAILED ("getNormalisedValue of an undeclared parameter");
    return 0.0f;
}

void ParameterManager::setValue (const juce::String& parameterID, float plainValue)
{
    auto* parameter = getParameter (parameterID);
    // Unlike getValue, an undeclared identifier is ignored here without being reported; a
    // non-finite value is ignored too.
    if (parameter == nullptr || ! std::isfinite (plainValue))
        return;

    // Wrapped in a gesture, so the host sees one complete edit.
    parameter->beginChangeGesture();
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (plainValue));
    parameter->endChangeGesture();
}

void ParameterManager::setNormalisedValue (const juce::String& parameterID, float normalisedValue, bool notifyHost)
{
    KORVEL_INVARIANT (MessageThread::runsTheLoop());

    auto* parameter = getParameter (parameterID);
    if (parameter == nullptr)
    {
        KORVEL_INVARIANT_FAILED ("setNormalisedValue of an undeclared parameter");
        return;
    }
    if (! std::isfinite (normalisedValue))
        return;

    if (notifyHost)
    {
        parameter->beginChangeGesture();
        parameter->setValueNotifyingHost (normalisedValue);
        parameter->endChangeGesture();
    }
    else
    {
        // Without host notification, the parameter's own setValue is called, after limiting the
        // value to 0..1.
        parameter->setValue (juce::jlimit (0.0f, 1.0f, normalisedValue));
    }
}

void ParameterManager::parameterChanged (const juce::String& parameterID, float)
{
    // Slots are walked from last to first, and empty slots are skipped.
    for (auto i = (int) immediateListeners.size(); --i >= 0;)
        if (auto* listener = immediateListeners[(size_t) i].load())
            listener->parameterChanged (parameterID);

    changes.mark (indexOf (parameterID));
}

int ParameterManager::indexOf (const juce::String& parameterID) const
{
    // A HashMap gives 0 for a missing key, so the stored identifier is compared as well. An
    // unknown "x" looks up 0, declaredIDs[0] is not "x", and the result is -1.
    const auto index = indexOfID[parameterID];
    return juce::isPositiveAndBelow (index, declaredIDs.size()) && declaredIDs.getReference (index) == parameterID ? index : -1;
}

void ParameterManager::dispatchPendingChanges()
{
    // Only tried, never waited for, so the audio thread cannot block on a listener being added or
    // removed. The marks stay set and are delivered in the next block.
    if (! pendingLock.tryEnter())
        return;

    // A change made while the listeners are told waits for the next block.
    const auto count = changes.collect (delivery.data(), changes.getSize());
    for (int i = 0; i < count; ++i)
    {
        const auto& id = declaredIDs.getReference (delivery[(size_t) i]);
        // Each collected index is turned back into its identifier and passed to every deferred
        // listener.
        deferredListeners.call ([&id] (CallbackListener& l) { l.parameterChanged (id); });
    }

    pendingLock.exit();
}
