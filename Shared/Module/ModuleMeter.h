// A slot's level meter: fed by the audio thread with the slot's input and output, read by the
// editor's meters through MeterDataSource.
#pragma once

#include "Module/EnvelopeTiming.h"
#include "Module/MeterDataSource.h"
#include "Module/SmootherGeneric.h"

#include <atomic>

class ModuleMeter : public MeterDataSource
{
public:
    /** The loudness of one side of the slot: mean square over 30 ms, then attack/release in dB. */
    struct LevelFollower
    {
        LevelFollower();

        /** Audio thread. Takes one sample magnitude (non-finite counts as silence); returns the level in dB. */
        float push (float magnitude);
        /** The level in dB of each mean square, floorDb below the floor. */
        void decibelsOfPower (const float* meanSquares, float* out, int n) const;

        /** dB; written by the audio thread, read by the editor without a lock. */
        std::atomic<float> level { -96.0f };
        EnvelopeTiming timing;
        SmootherGeneric<float> meanSquare;
        float floorDb = -96.0f;
        float floorLinear = floorLinearDefault();
    };

    ModuleMeter() = default;
    ~ModuleMeter() override;

    float getLevel() const override;
    float getLevelChange() const override;

    /** Message thread, while the host does not process. */
    void setSampleRate (float sampleRate);

    /** Audio thread. Back to silence, as a meter that starts to measure now. */
    void reset();

    /** Audio thread. The slot's input magnitude, after the input gain. */
    void pushInput (float magnitude);
    /** Audio thread. The slot's output magnitude: feeds the output follower and the peak level. */
    void pushOutput (float magnitude);

    /** Audio thread. Each sample's magnitude |(left + right) / 2| (|left| when right is null),
        non-finite ones as silence. */
    static void magnitudesOf (const float* left, const float* right, float* magnitudes, int n);

    /** Audio thread. A block of the slot: what pushInput for each input magnitude and pushOutput
        for the magnitude of each output sample, in turn, would show, within 0.1 dB (the levels
        follow once per group of samples). A powered-off slot has no output (outputLeft null);
        outputRight is null for one channel. */
    void pushBlock (const float* inputMagnitudes, const float* outputLeft, const float* outputRight, int n);

    /** Peak level in dB, shown by the editor; written by the audio thread, read without a lock. */
    std::atomic<float> level { -96.0f };
    EnvelopeTiming peakTiming;
    float floorDb = -96.0f;
    float floorLinear = floorLinearDefault();
    LevelFollower input;
    LevelFollower output;

private:
    /** The amplitude of -96 dB. */
    static float floorLinearDefault();
};
