// The smoother's coefficient; instantiated for float, the only type the audio path uses.
#include "Module/SmootherGeneric.h"

#include <cmath>

template <typename T>
void SmootherGeneric<T>::setSampleRate (T newSampleRate)
{
    sampleRate = newSampleRate;
    updateCoefficient();
}

template <typename T>
void SmootherGeneric<T>::updateCoefficient()
{
    if (timeMs == T (0))
        coefficient = T (1);
    else
        coefficient = static_cast<T> (1.0 - std::exp (static_cast<double> (logConstant)
                                                      / (static_cast<double> (timeMs) * 0.001 * static_cast<double> (sampleRate))));

    // A previous value no step can produce next, so that the stall test cannot fire at once.
    previous = current == T (0) ? T (1) : -current;
}

template class SmootherGeneric<float>;
