// Attack/release coefficients, in single precision.
#include "Module/EnvelopeTiming.h"

#include <cmath>

void EnvelopeTiming::setSampleRate (float newSampleRate)
{
    sampleRate = newSampleRate;
    attackCoefficient = coefficientFor (attackMs, sampleRate, logConstant);
    releaseCoefficient = coefficientFor (releaseMs, sampleRate, logConstant);
}

float EnvelopeTiming::coefficientFor (float timeMs, float rate, float logConstantToUse)
{
    if (timeMs == 0.0f)
        return 1.0f;

    // 10 ms at 44100 Hz gives an exponent of -4.605 / 441 and a coefficient near 0.0104; the 0 ms
    // case above also avoids dividing by zero.
    return 1.0f - std::exp (logConstantToUse / (timeMs * 0.001f * rate));
}
