// One-pole smoother moving a value toward a per-sample target: click-free gains, the bypass
// crossfade and the meters' mean-square averaging.
#pragma once

template <typename T>
class SmootherGeneric
{
public:
    /** Message thread, while the host does not process. Stores the rate, then updateCoefficient. */
    virtual void setSampleRate (T newSampleRate);

    /** The smoother's owning thread (audio thread, or message thread while the host does not
        process); call it after changing timeMs or logConstant directly. */
    void updateCoefficient();

    /** Audio thread. One sample's advance toward target; returns the new value. */
    T step (T target);

    T sampleRate = T (44100);
    /** The time in which the share of the distance fixed by logConstant is covered. */
    T timeMs = T (500);
    /** The fraction of the remaining distance covered per sample. */
    T coefficient = T (1);
    T current = T (0);
    T previous = T (-1);
    /** ln of the share left after timeMs: about ln 0.01, so that 99 % of a step takes timeMs. */
    T logConstant = T (-4.605);
};

// Inline: the audio path steps smoothers once per sample.
template <typename T>
inline T SmootherGeneric<T>::step (T target)
{
    const T next = current + (target - current) * coefficient;

    // Float rounding has stopped the approach (it repeats or bounces between two values):
    // land on the target exactly.
    if (next == previous)
    {
        current = target;
        previous = target;
        return target;
    }

    previous = current;
    current = next;
    return next;
}

extern template class SmootherGeneric<float>;
