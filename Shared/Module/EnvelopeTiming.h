// Attack/release ballistics of a level in dB, one sample at a time.
#pragma once

struct EnvelopeTiming
{
    /** Message thread, while the host does not process. Stores the rate and recomputes both coefficients. */
    void setSampleRate (float newSampleRate);

    /** Audio thread. Moves current one sample toward x (dB); returns current after a change,
        x when x already equalled it. */
    float follow (float x);

    /** Any thread. The per-sample fraction of the distance covered so that exp (logConstant) of it
        is left after timeMs; 1 (follow at once) for 0 ms. */
    static float coefficientFor (float timeMs, float sampleRate, float logConstant);

    float sampleRate = 44100.0f;
    float attackMs = 0.0f;
    float releaseMs = 2500.0f;
    float attackCoefficient = 1.0f;
    float releaseCoefficient = coefficientFor (2500.0f, 44100.0f, -4.605f);
    /** The followed level in dB. */
    float current = -96.0f;
    float logConstant = -4.605f;
};

// Without a branch: a level that moves up and down at random would mispredict one per sample.
// An equal x adds nothing, so current stays x.
inline float EnvelopeTiming::follow (float x)
{
    const float coefficient = x > current ? attackCoefficient : releaseCoefficient;
    current += (x - current) * coefficient;
    return current;
}
