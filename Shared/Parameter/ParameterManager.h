// Owns the host parameters and relays every change: at once to immediate listeners, and once per
// changed identifier at the start of the next block to deferred listeners (on the audio thread).
#pragma once

#include "Parameter/GenericParameterFloat.h"
#include "Parameter/ParameterDescriptor.h"
#include "Platform/CoalescedChanges.h"

#include <juce_audio_processors/juce_audio_processors.h>

class ParameterManager : public juce::AudioProcessorValueTreeState::Listener
{
public:
    class CallbackListener
    {
    public:
        virtual ~CallbackListener() = default;
        virtual void parameterChanged (juce::String parameterID) = 0;
    };

    ParameterManager (juce::AudioProcessor& processor, const juce::String& stateType);
    ~ParameterManager() override;

    /** Message thread, before finalize. */
    void addParameter (ParameterDescriptor descriptor);
    void addGenericParameter (ParameterDescriptor descriptor);
    /** Message thread, once, after every parameter was added. */
    void finalize();

    /** Message thread. A deferred listener is added and removed under pendingLock, so it is never
        removed while the audio thread delivers to it. */
    void addCallbackListener (CallbackListener* listener, bool immediate);
    void removeCallbackListener (CallbackListener* listener);

    juce::AudioProcessorValueTreeState& getValueTreeState();

    /** Message thread. Replaces the parameter state with a tree from outside (a saved state,
        a preset): values that are not numbers are dropped (the parameter takes its default),
        the others are limited to their parameter's range. */
    void replaceState (const juce::ValueTree& tree);

    /** Any thread. The values a restore of that tree brings, set on the parameters alone (their
        values are atomics, the tree is left to the message thread): the same values, limits
        and defaults as replaceState; a parameter the tree does not name keeps its value. */
    void setValuesFrom (const juce::ValueTree& tree);
    /** Message thread. The rest of a restore whose values setValuesFrom brought: the tree's own
        properties, and the children it holds for no declared parameter, take the place of the
        state's; no parameter is set, so each keeps the value it holds (a host's change since
        then, or a later restore's, stays). */
    void replaceStateKeepingValues (const juce::ValueTree& tree);

    /** Any thread. Undeclared identifiers are reported and read as 0. */
    float getValue (const juce::String& parameterID) const;
    float getNormalisedValue (const juce::String& parameterID) const;
    /** Any thread; tells the host. Undeclared identifiers are ignored. */
    void setValue (const juce::String& parameterID, float plainValue);
    /** Message thread. */
    void setNormalisedValue (const juce::String& parameterID, float normalisedValue, bool notifyHost);

    /** Audio thread, first thing in every block. Never waits: when pendingLock is busy the
        changes wait for the next block. */
    void dispatchPendingChanges();

    /** Any thread: the value-tree state's callback. */
    void parameterChanged (const juce::String& parameterID, float newValue) override;

    juce::RangedAudioParameter* getParameter (const juce::String& parameterID) const;
    const juce::StringArray& getParameterIDs() const { return declaredIDs; }
    /** Any thread, after finalize. The identifier's place in getParameterIDs(), -1 if undeclared. */
    int indexOf (const juce::String& parameterID) const;

    /** Held by deferred delivery for a whole block's delivery; the audio thread only tries it. */
    juce::CriticalSection pendingLock;

private:
    /** Any thread. A copy of a tree from outside, of this state's type, with every value that
        is not a number removed and the others limited to their parameter's range; an invalid
        tree (reported) for another type. */
    juce::ValueTree sanitised (const juce::ValueTree& tree) const;
    /** A child of a parameter state that stands for a declared parameter. */
    bool isDeclaredParameter (const juce::ValueTree& child) const;
    void addToLayout (std::unique_ptr<juce::RangedAudioParameter> parameter, const juce::String& parameterID);

    juce::AudioProcessor& processor;
    const juce::String stateType;
    std::vector<std::unique_ptr<juce::RangedAudioParameter>> layout;
    std::unique_ptr<juce::AudioProcessorValueTreeState> valueTreeState;

    juce::StringArray declaredIDs;
    juce::HashMap<juce::String, int> indexOfID;
    // Indices of changed parameters since the last block, each once.
    CoalescedChanges changes;
    std::vector<int> delivery;

    // Called from any thread, often several at once (a ListenerList's iteration is not safe for
    // that): a few fixed slots, called from the last added to the first.
    static constexpr int maxImmediateListeners = 4;
    std::array<std::atomic<CallbackListener*>, maxImmediateListeners> immediateListeners {};
    juce::ListenerList<CallbackListener> deferredListeners;

    JUCE_DECLARE_NON_COPYABLE (ParameterManager)
};
