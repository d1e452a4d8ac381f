// The audio path's smoothers, dB ballistics and slot level meters.
#include "TestSupport.h"

#include "Module/EnvelopeTiming.h"
#include "Module/ModuleMeter.h"
#include "Module/SmoothedGain.h"
#include "Module/SmootherGeneric.h"
#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

namespace
{
// Matches the logConstant of the meter's mean-square smoothers, as the sample-rate test checks
// coefficient by coefficient; the first table shows it covering about 63.3 % of a step in its
// timeMs.
constexpr float meanSquareLogConstant = -1.0023935f;

// Rounds a time at a rate to whole samples: 20 ms at 44100 Hz is 882, 30 ms is 1323.
int samplesIn (float ms, float sampleRate)
{
    return static_cast<int> (std::lround (ms * 0.001 * sampleRate));
}

// 2 gives about +6.02 dB and 0.5 about -6.02 dB; 0 gives minus infinity, so callers pass positive
// values.
float db (float linear)
{
    return 20.0f * std::log10 (linear);
}

// Pushes the same magnitude to the input and output followers, sample by sample, keeping them in
// step.
void feedBoth (ModuleMeter& meter, float magnitude, int samples)
{
    for (int i = 0; i < samples; ++i)
    {
        meter.pushInput (magnitude);
        meter.pushOutput (magnitude);
    }
}
} // namespace

//==============================================================================
TEST (SmootherTest, CoversTheLogConstantShareInTimeMs)
{
    struct Row
    {
        float sampleRate, timeMs, logConstant, expectedShare;
    };
    // Each row gives a logConstant and timeMs and the share of a unit step it must cover in
    // exactly that time; 20 ms at 44100 or 48000 Hz and 500 ms at 96000 Hz all reach 99 %.
    const Row rows[] = {
        { 44100.0f, 20.0f, -4.605f, 0.99f },
        { 48000.0f, 20.0f, -4.605f, 0.99f },
        { 96000.0f, 500.0f, -4.605f, 0.99f },
        { 44100.0f, 30.0f, meanSquareLogConstant, 0.633f },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (testing::Message() << row.sampleRate << " Hz, " << row.timeMs << " ms");
        SmootherGeneric<float> s;
        s.logConstant = row.logConstant;
        s.timeMs = row.timeMs;
        s.setSampleRate (row.sampleRate);

        // Stepping toward 1, the value must rise on every sample without reaching 1 within the
        // time.
        float last = s.current;
        for (int i = 0; i < samplesIn (row.timeMs, row.sampleRate); ++i)
        {
            const auto value = s.step (1.0f);
            ASSERT_GT (value, last) << "sample " << i;
            ASSERT_LT (value, 1.0f) << "sample " << i;
            last = value;
        }
        EXPECT_NEAR (s.current, row.expectedShare, 1.0e-3f);
    }
}

TEST (SmootherTest, LandsExactlyOnTheTargetOnceRoundingStalls)
{
    struct Row
    {
        float from, to;
        int withinSamples;
    };
    // 44100 Hz, 20 ms: 99 % after 882 samples; rounding stops the approach well before 4 times that,
    // except toward 0, where the float spacing keeps shrinking down to the denormals.
    const Row rows[] = {
        { 0.0f, 1.0f, 4 * 882 },
        { 1.0f, 0.25f, 4 * 882 },
        { -0.5f, 0.5f, 4 * 882 },
        { 1.0f, 0.0f, 30000 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (testing::Message() << row.from << " -> " << row.to);
        SmootherGeneric<float> s;
        s.current = row.from;
        s.timeMs = 20.0f;
        s.setSampleRate (44100.0f);

        // below tells which side the smoother starts on, so the overshoot check serves rises and
        // falls alike.
        const auto below = row.from < row.to;
        int landedAt = -1;
        for (int i = 0; i < row.withinSamples && landedAt < 0; ++i)
        {
            const auto value = s.step (row.to);
            ASSERT_TRUE (below ? value <= row.to : value >= row.to) << "overshoot at sample " << i;
            // Exact equality is the point: once its steps stop moving it, the smoother must snap
            // onto the target rather than hover a rounding step short.
            if (value == row.to)
                landedAt = i;
        }
        ASSERT_GE (landedAt, 0) << "still at " << s.current;
        // Landing only after 882 samples shows it was not cut short at the 99 % mark.
        EXPECT_GT (landedAt, 882);

        // Once landed it must stay exactly on the target.
        for (int i = 0; i < 100; ++i)
            ASSERT_EQ (s.step (row.to), row.to);
    }
}

TEST (SmootherTest, ZeroTimeJumpsToTheTargetOnTheFirstStep)
{
    SmootherGeneric<float> fresh; // coefficient 1 until a rate or time is applied
    EXPECT_EQ (fresh.step (0.7f), 0.7f);
    EXPECT_EQ (fresh.current, 0.7f);

    // A zero time set after the rate takes effect only through updateCoefficient, which gives
    // coefficient 1 again.
    SmootherGeneric<float> zero;
    zero.setSampleRate (48000.0f);
    zero.timeMs = 0.0f;
    zero.updateCoefficient();
    EXPECT_EQ (zero.step (-0.3f), -0.3f);
    // current + (target - current) * 1 may round by an ulp; it must not lag behind.
    EXPECT_FLOAT_EQ (zero.step (0.9f), 0.9f);
    EXPECT_FLOAT_EQ (zero.step (0.1f), 0.1f);
}

TEST (SmootherTest, AResetKeepsAStalePreviousFromEndingTheFirstStep)
{
    struct Row
    {
        float current, stalePrevious, target, expectedFirstStep;
    };
    // With coefficient 0.5, each stale previous equals the first step's value and would land it early.
    const Row rows[] = {
        { 0.5f, 0.75f, 1.0f, 0.75f },
        { 0.0f, 0.5f, 1.0f, 0.5f },
        { -0.5f, -0.75f, -1.0f, -0.75f },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (testing::Message() << "from " << row.current);
        SmootherGeneric<float> s;
        // log(0.5) over 1 ms at 1000 Hz, one sample, gives coefficient 0.5, which the assert
        // confirms.
        s.logConstant = std::log (0.5f);
        s.timeMs = 1.0f;
        s.current = row.current;
        s.previous = row.stalePrevious;
        // The rate is set after the stale previous, so it is setSampleRate's reset that must clear
        // it.
        s.setSampleRate (1000.0f);
        ASSERT_EQ (s.coefficient, 0.5f);

        // Worked: from 0.5 toward 1 the first step is 0.5 + (1 - 0.5) x 0.5 = 0.75, which must not
        // be taken for a stall and snapped to 1.
        EXPECT_EQ (s.step (row.target), row.expectedFirstStep);
    }
}

TEST (SmootherTest, SmoothedGainStartsAtUnityAndMovesIn20Ms)
{
    SmoothedGain gain;
    gain.smoother.setSampleRate (44100.0f);
    // A fresh SmoothedGain returns unity at once, with no ramp from silence.
    EXPECT_EQ (gain.smoother.step (gain.target), 1.0f);

    gain.target = 0.0f;
    // 882 samples is 20 ms at 44100 Hz; a fall to 0 leaves 1 % of the way, about 0.01.
    for (int i = 0; i < 882; ++i)
        gain.smoother.step (gain.target);
    EXPECT_NEAR (gain.smoother.current, 0.01f, 1.0e-3f);
}

//==============================================================================
TEST (EnvelopeTimingTest, CoversNinetyNinePercentInItsTimes)
{
    struct Row
    {
        const char* what;
        bool setRate;
        float attackMs, releaseMs, sampleRate, from, to, ms;
    };
    // ms is the span to check; 1000/44100 ms rounds to a single sample at 44100 Hz.
    const Row rows[] = {
        { "rise with 0 ms attack is immediate", true, 0.0f, 2500.0f, 44100.0f, -96.0f, 0.0f, 1000.0f / 44100.0f },
        { "fall with 2500 ms release", true, 0.0f, 2500.0f, 44100.0f, 0.0f, -96.0f, 2500.0f },
        { "fall as constructed, before any rate", false, 0.0f, 2500.0f, 44100.0f, 0.0f, -96.0f, 2500.0f },
        { "rise with 10 ms attack", true, 10.0f, 2500.0f, 48000.0f, -96.0f, 0.0f, 10.0f },
        { "fall with 100 ms release", true, 0.0f, 100.0f, 96000.0f, -20.0f, -60.0f, 100.0f },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        EnvelopeTiming t;
        // Rows without setRate use the timing as constructed, which must already give a 2500 ms
        // release at 44100 Hz.
        if (row.setRate)
        {
            t.attackMs = row.attackMs;
            t.releaseMs = row.releaseMs;
            t.setSampleRate (row.sampleRate);
        }
        t.current = row.from;

        const auto samples = samplesIn (row.ms, row.sampleRate);
        for (int i = 0; i < samples; ++i)
            ASSERT_EQ (t.follow (row.to), t.current) << "sample " << i;

        // An instant attack lands on a rise's target; otherwise 99 % of the way, so 0 to -96 over
        // 2500 ms gives -95.04 dB.
        const auto expected = row.attackMs == 0.0f && row.to > row.from ? row.to
                                                                        : row.from + 0.99f * (row.to - row.from);
        EXPECT_NEAR (t.current, expected, 0.02f) << samples << " samples";
    }

    // With current already at the target, follow changes nothing.
    EnvelopeTiming held;
    held.current = -12.0f;
    EXPECT_EQ (held.follow (-12.0f), -12.0f);
    EXPECT_EQ (held.current, -12.0f);
}

//==============================================================================
TEST (MeterTest, PeakLevelMapsDbLinearlyOntoZeroToOne)
{
    struct Row
    {
        float magnitude, expectedDb, expectedLevel;
    };
    // level holds dB floored at -96, and getLevel shows 1 + dB / 96, so -6.0206 dB shows 0.9373
    // and -40 dB 0.5833; 1e-6 is -120 dB and clamps to the floor.
    const Row rows[] = {
        { 1.0f, 0.0f, 1.0f },
        { 0.5f, -6.0206f, 1.0f - 6.0206f / 96.0f },
        { 0.01f, -40.0f, 1.0f - 40.0f / 96.0f },
        { 1.0e-6f, -96.0f, 0.0f }, // below the floor
        { 0.0f, -96.0f, 0.0f },
        { 2.0f, 6.0206f, 1.0f }, // above 0 dB the display is full
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (testing::Message() << "magnitude " << row.magnitude);
        ModuleMeter meter;
        meter.setSampleRate (44100.0f);
        for (int i = 0; i < 44100; ++i) // long enough for anything under the floor to show
            meter.pushOutput (row.magnitude);
        EXPECT_NEAR (meter.level.load(), row.expectedDb, 1.0e-3f);
        EXPECT_NEAR (meter.getLevel(), row.expectedLevel, 1.0e-5f);
    }

    // A meter with no rate set, fed exactly floorLinear, must read exactly the -96 dB floor.
    ModuleMeter atFloor;
    for (int i = 0; i < 44100; ++i)
        atFloor.pushOutput (atFloor.floorLinear);
    EXPECT_NEAR (atFloor.level.load(), -96.0f, 1.0e-3f);
}

TEST (MeterTest, FullScaleInputShowsPeakAtOnceAndLevelWithTheMeanSquare)
{
    constexpr float rate = 44100.0f;
    ModuleMeter meter;
    meter.setSampleRate (rate);

    // The peak's attack is instant: one full-scale sample reads 0 dB and a full display.
    meter.pushOutput (1.0f);
    EXPECT_EQ (meter.level.load(), 0.0f);
    EXPECT_EQ (meter.getLevel(), 1.0f);

    // The attack is instant, so the level is the mean square's own dB at every sample.
    for (int i = 0; i < samplesIn (30.0f, rate); ++i)
    {
        // push returns the level it has just stored.
        const auto returned = meter.input.push (1.0f);
        ASSERT_EQ (returned, meter.input.level.load());
        ASSERT_NEAR (meter.input.level.load(), 10.0f * std::log10 (meter.input.meanSquare.current), 1.0e-3f)
            << "sample " << i;
    }
    // After 30 ms the mean square covers 63.3 % of the way to 1, so the input reads 10 log10
    // 0.633, about -1.99 dB.
    EXPECT_NEAR (meter.input.meanSquare.current, 0.633f, 2.0e-3f);
    EXPECT_NEAR (meter.input.level.load(), 10.0f * std::log10 (0.633f), 0.02f);

    // A further second brings the input within 0.01 dB of 0 without going above it.
    for (int i = 0; i < samplesIn (1000.0f, rate); ++i)
        meter.pushInput (1.0f);
    EXPECT_GT (meter.input.level.load(), -0.01f);
    EXPECT_LE (meter.input.level.load(), 0.0f);
}

TEST (MeterTest, SilenceFallsWithTheReleaseTowardTheFloor)
{
    constexpr float rate = 44100.0f;
    ModuleMeter meter;
    meter.setSampleRate (rate);
    // A full second of full scale settles the peak and both followers at 0 dB.
    feedBoth (meter, 1.0f, samplesIn (1000.0f, rate));
    ASSERT_EQ (meter.getLevel(), 1.0f);

    // Falls from where it was, not straight to the floor.
    feedBoth (meter, 0.0f, 1);
    EXPECT_LT (meter.level.load(), 0.0f);
    EXPECT_GT (meter.level.load(), -0.01f);

    float lastInput = meter.input.level, lastOutput = meter.output.level;
    // One silent sample was fed already, so the count starts at 1 and i == samplesIn (2500) - 1 is
    // the 2500 ms mark.
    for (int i = 1; i < samplesIn (10000.0f, rate); ++i)
    {
        feedBoth (meter, 0.0f, 1);
        for (auto* follower : { &meter.input, &meter.output })
            ASSERT_GE (follower->level.load(), -96.0f) << "sample " << i;
        ASSERT_LE (meter.input.level.load(), lastInput) << "sample " << i;
        ASSERT_LE (meter.output.level.load(), lastOutput) << "sample " << i;
        lastInput = meter.input.level;
        lastOutput = meter.output.level;

        if (i == samplesIn (2500.0f, rate) - 1)
        {
            // At the release time the peak has covered 99 % of the way: 0.99 x -96 = -95.04 dB,
            // shown as 1 - 95.04 / 96 = 0.01.
            EXPECT_NEAR (meter.level.load(), -95.04f, 0.05f);
            EXPECT_NEAR (meter.getLevel(), 0.01f, 1.0e-3f);
        }
    }

    // Float rounding stops a 2500 ms release about 0.09 dB above the floor: invisible on the display.
    EXPECT_LT (meter.getLevel(), 1.5e-3f);
    for (auto* follower : { &meter.input, &meter.output })
    {
        EXPECT_GE (follower->level.load(), -96.0f);
        EXPECT_LT (follower->level.load(), -95.85f);
    }
}

TEST (MeterTest, LevelChangeShowsTheSlotsGain)
{
    constexpr float rate = 48000.0f;
    // Gains above and below unity, and unity itself, which must read 0 dB of change.
    const float gains[] = { 2.0f, 0.5f, 0.25f, 1.0f };

    for (const auto gain : gains)
    {
        SCOPED_TRACE (testing::Message() << "gain " << gain);
        ModuleMeter meter;
        meter.setSampleRate (rate);

        // Three seconds of a 1 kHz sine at 0.3 let the mean squares settle; the output is the same
        // sine scaled.
        for (int i = 0; i < samplesIn (3000.0f, rate); ++i)
        {
            const auto in = 0.3f * std::sin (2.0 * M_PI * 1000.0 * i / rate);
            meter.pushInput (std::abs (static_cast<float> (in)));
            meter.pushOutput (std::abs (static_cast<float> (in * gain)));
        }
        // The output's dB less the input's must equal the gain's dB: 2 reads about +6.02, 0.25
        // about -12.04; the input, at 0.3 / sqrt 2, about 0.212, reads about -13.47 dB.
        EXPECT_NEAR (meter.getLevelChange(), db (gain), 0.05f);
        // The mean square of a sine is half its peak's square.
        EXPECT_NEAR (meter.input.level.load(), db (0.3f / std::sqrt (2.0f)), 0.05f);
    }
}

TEST (MeterTest, NonFiniteMagnitudesCountAsSilence)
{
    const float bad[] = { std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity() };

    for (const auto value : bad)
    {
        SCOPED_TRACE (testing::Message() << "magnitude " << value);
        // silent is a twin fed 0 where meter gets the bad value; every reading must match it
        // exactly, right after and after 4410 more samples of 0.5.
        ModuleMeter meter, silent;
        for (auto* m : { &meter, &silent })
        {
            m->setSampleRate (44100.0f);
            // 4410 samples, 100 ms, of full scale first, so the bad sample arrives on a raised
            // level.
            feedBoth (*m, 1.0f, 4410);
        }
        feedBoth (meter, value, 1);
        feedBoth (silent, 0.0f, 1);

        const auto sameAsSilence = [&] (const char* when)
        {
            SCOPED_TRACE (when);
            EXPECT_EQ (meter.level.load(), silent.level.load());
            EXPECT_EQ (meter.input.level.load(), silent.input.level.load());
            EXPECT_EQ (meter.output.level.load(), silent.output.level.load());
            EXPECT_EQ (meter.input.meanSquare.current, silent.input.meanSquare.current);
            EXPECT_EQ (meter.output.meanSquare.current, silent.output.meanSquare.current);
            EXPECT_TRUE (std::isfinite (meter.getLevel()));
            EXPECT_TRUE (std::isfinite (meter.getLevelChange()));
        };
        sameAsSilence ("right after");

        // Equal readings after both take 0.5 again show the bad value left no trace in any
        // smoother.
        feedBoth (meter, 0.5f, 4410);
        feedBoth (silent, 0.5f, 4410);
        sameAsSilence ("later");
    }
}

TEST (MeterTest, HugeFiniteMagnitudeStaysFiniteAndFallsBack)
{
    constexpr float rate = 44100.0f;
    ModuleMeter meter;
    meter.setSampleRate (rate);
    feedBoth (meter, 1.0e30f, 1); // its square overflows a float
    // The display clamps at full, whatever the overflowing square left behind.
    EXPECT_EQ (meter.getLevel(), 1.0f);

    // Thirty seconds of silence must stay finite, checked every 1000 samples, and bring every
    // follower back near the floor.
    for (int i = 0; i < samplesIn (30000.0f, rate); ++i)
    {
        feedBoth (meter, 0.0f, 1);
        if (i % 1000 == 0)
        {
            ASSERT_TRUE (std::isfinite (meter.level.load())) << "sample " << i;
            ASSERT_TRUE (std::isfinite (meter.input.level.load())) << "sample " << i;
            ASSERT_TRUE (std::isfinite (meter.input.meanSquare.current)) << "sample " << i;
        }
    }
    EXPECT_LT (meter.getLevel(), 1.0e-3f);
    EXPECT_LT (meter.input.level.load(), -95.9f);
    EXPECT_LT (meter.output.level.load(), -95.9f);
}

TEST (MeterTest, SampleRateReachesEveryTimingAndSmoother)
{
    // 0: never set, the meter as constructed must already run at 44100 Hz.
    for (const auto setRate : { 0.0f, 22050.0f, 48000.0f, 96000.0f })
    {
        SCOPED_TRACE (testing::Message() << setRate << " Hz");
        ModuleMeter meter;
        if (setRate > 0.0f)
            meter.setSampleRate (setRate);
        // rate is the one every timing and smoother inside the meter must carry.
        const auto rate = setRate > 0.0f ? setRate : 44100.0f;

        // References built at that rate: the peak and both followers must share a default
        // EnvelopeTiming's coefficients, and both mean squares a 30 ms smoother's.
        EnvelopeTiming timing;
        timing.setSampleRate (rate);
        SmootherGeneric<float> meanSquare;
        meanSquare.logConstant = meanSquareLogConstant;
        meanSquare.timeMs = 30.0f;
        meanSquare.setSampleRate (rate);

        for (const auto* t : { &meter.peakTiming, &meter.input.timing, &meter.output.timing })
        {
            EXPECT_EQ (t->sampleRate, rate);
            EXPECT_EQ (t->attackCoefficient, timing.attackCoefficient);
            EXPECT_EQ (t->releaseCoefficient, timing.releaseCoefficient);
        }
        for (const auto* s : { &meter.input.meanSquare, &meter.output.meanSquare })
        {
            EXPECT_EQ (s->sampleRate, rate);
            EXPECT_EQ (s->coefficient, meanSquare.coefficient);
        }
    }
}

TEST (MeterTest, ReadersSeeInRangeValuesWhileTheAudioThreadWrites)
{
    ModuleMeter meter;
    meter.setSampleRate (48000.0f);
    std::atomic<bool> done { false };

    // Writer thread: 200000 samples of a rectified sine into the input, with the output switching
    // between that signal and silence every 20000 samples.
    std::thread audio ([&]
    {
        for (int i = 0; i < 200000; ++i)
        {
            const auto in = std::abs (std::sin (0.01f * static_cast<float> (i)));
            meter.pushInput (in);
            meter.pushOutput ((i / 20000) % 2 == 0 ? in : 0.0f);
        }
        done = true;
    });

    int reads = 0, outOfRange = 0;
    // Reads until the writer is done, and at least once even if it finished first.
    while (! done || reads == 0)
    {
        const auto level = meter.getLevel();
        const auto change = meter.getLevelChange();
        // getLevel must stay within 0..1 and getLevelChange within -96..96 dB, even when read
        // mid-write.
        if (! (level >= 0.0f && level <= 1.0f && change >= -96.0f && change <= 96.0f))
            ++outOfRange;
        ++reads;
    }
    audio.join();
    EXPECT_EQ (outOfRange, 0) << "of " << reads << " reads";
}

// The audio path feeds whole blocks; what a meter shows must be what feeding sample by sample
// (the reference) shows, within 0.1 dB.
TEST (MeterTest, BlocksFollowTheSameCourseAsSingleSamples)
{
    constexpr float rate = 48000.0f;
    ModuleMeter bySample, byBlock;
    bySample.setSampleRate (rate);
    byBlock.setSampleRate (rate);

    // A fixed seed feeds the same samples on every run.
    juce::Random random (3);
    const int blockSizes[] = { 1, 7, 256, 300, 1024 };
    const float nonFinite[] = { std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN() };
    for (int round = 0; round < 40; ++round)
    {
        // Block sizes cycle through one sample, odd sizes and sizes above and below 256.
        const int n = blockSizes[round % 5];
        // Loud, quiet, below the floor, silent and broken stretches.
        const float scale = round % 4 == 0 ? 1.0f : round % 4 == 1 ? 0.01f : round % 4 == 2 ? 1.0e-6f : 0.0f;
        std::vector<float> in ((size_t) n), left ((size_t) n), right ((size_t) n), inMagnitude ((size_t) n);
        for (int i = 0; i < n; ++i)
        {
            in[(size_t) i] = scale * (random.nextFloat() * 2.0f - 1.0f);
            left[(size_t) i] = scale * (random.nextFloat() * 4.0f - 2.0f);
            // In round 13 one right sample is replaced: i is 3, so nonFinite[1], a NaN, reaches
            // the output.
            right[(size_t) i] = round == 13 && i == 3 ? nonFinite[i % 2] : scale * (random.nextFloat() * 2.0f - 1.0f);
        }
        // With no second channel the input magnitude is compared against |in|, which is what the
        // reference pushes.
        ModuleMeter::magnitudesOf (in.data(), nullptr, inMagnitude.data(), n);
        // One round in three has no output: pushBlock gets a null left channel and the reference
        // pushes no output, so the output must hold its level.
        const bool powered = round % 3 != 2;
        byBlock.pushBlock (inMagnitude.data(), powered ? left.data() : nullptr, right.data(), n);
        for (int i = 0; i < n; ++i)
        {
            bySample.pushInput (std::abs (in[(size_t) i]));
            if (powered)
                bySample.pushOutput (std::abs ((left[(size_t) i] + right[(size_t) i]) * 0.5f));
        }

        SCOPED_TRACE (testing::Message() << "round " << round);
        // The two meters must agree within 0.1 dB after every block, the NaN round included.
        ASSERT_NEAR (byBlock.input.level.load(), bySample.input.level.load(), 0.1f);
        ASSERT_NEAR (byBlock.output.level.load(), bySample.output.level.load(), 0.1f);
        ASSERT_NEAR (byBlock.level.load(), bySample.level.load(), 0.1f);
        ASSERT_TRUE (std::isfinite (byBlock.level.load()));
    }
}

TEST (MeterTest, DecibelsMatchTheLogarithm)
{
    ModuleMeter meter;
    // Magnitudes from 2e-5, about -94 dB and so above the floor, up to 1e6, +120 dB, in 1.3 %
    // steps; the tolerance is 2e-5 dB per dB, at least 2e-5 dB.
    for (float m = 2.0e-5f; m < 1.0e6f; m *= 1.013f)
    {
        ModuleMeter fresh;
        fresh.pushOutput (m); // attack 0 ms: the peak level is the dB of this one sample
        ASSERT_NEAR (fresh.level.load(), 20.0f * std::log10 (m), 2.0e-5f * std::max (1.0f, std::abs (20.0f * std::log10 (m)))) << m;
    }
    // Exactly 1.0 must read exactly 0 dB, with no rounding.
    meter.pushOutput (1.0f);
    EXPECT_EQ (meter.level.load(), 0.0f);
}

// A Leader's slot meters, as an editor's view of them sees them: measured only while a view is
// open (most of what a slot costs of its own), from silence when one opens, and never a change
// to the audio.
TEST (ChainMeters, measureOnlyWhileWatchedAndStartFromSilence)
{
    const auto gain = KorvelTest::freshFolderCachingTheGainFixture();
    ASSERT_NE (gain.uniqueId, 0);

    Leader::KorvelAudioProcessor leader;
    leader.prepareToPlay (48000.0, 256);
    auto& modules = leader.getModuleManager();
    ASSERT_TRUE (modules.addModule (0, gain.uniqueId));
    ASSERT_TRUE (modules.addModule (1, gain.uniqueId));
    // B is switched to parallel, so one meter sits on a serial slot and one on a parallel slot.
    leader.getParameterManager().setValue ("B_parallel", 1.0f);
    const auto serial = modules.getMeter (0), parallel = modules.getMeter (1);
    ASSERT_NE (serial, nullptr);
    ASSERT_NE (parallel, nullptr);

    juce::Random random (3);
    // Processes one 2 x 256 block of uniform noise at the given amplitude and returns input and
    // output; the copy comes first because processBlock works in place.
    const auto block = [&] (float amplitude)
    {
        juce::AudioBuffer<float> buffer (2, 256);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 256; ++i)
                buffer.setSample (c, i, amplitude * (random.nextFloat() * 2.0f - 1.0f));
        juce::MidiBuffer midi;
        auto copy = buffer;
        leader.processBlock (buffer, midi);
        return std::make_pair (copy, buffer);
    };
    const auto blocks = [&] (float amplitude, int n)
    {
        for (int i = 0; i < n; ++i)
            block (amplitude);
    };

    // Nobody looks: the meters stay at their floor while loud audio passes.
    blocks (0.5f, 40);
    for (const auto* m : { serial.get(), parallel.get() })
    {
        // Exactly -96 shows nothing was pushed, not merely a fall toward the floor.
        EXPECT_EQ (m->level.load(), -96.0f);
        EXPECT_EQ (m->input.level.load(), -96.0f);
    }

    // A view opens: they measure.
    modules.watchMeters (true);
    blocks (0.5f, 40);
    for (const auto* m : { serial.get(), parallel.get() })
    {
        EXPECT_GT (m->level.load(), -12.0f);
        // Uniform noise at 0.5 has a mean square of 0.25 / 3, about -10.8 dB, well above the -20
        // dB bound.
        EXPECT_GT (m->input.level.load(), -20.0f);
    }

    // Closed while loud, opened again on silence: no stale level left to fall for seconds.
    modules.watchMeters (false);
    blocks (0.0f, 4);
    modules.watchMeters (true);
    blocks (0.0f, 1);
    // One silent block after reopening must read exactly the floor, so opening restarts the meters
    // from silence.
    for (const auto* m : { serial.get(), parallel.get() })
        EXPECT_EQ (m->level.load(), -96.0f);

    // The same audio out, watched or not.
    const auto same = [&] (bool watched)
    {
        modules.watchMeters (watched);
        // block draws from random by reference, so reseeding with 11 and then 12 gives both runs
        // the same settling and measured blocks.
        random = juce::Random (11);
        blocks (0.0f, 8); // settles both states the same way
        random = juce::Random (12);
        return block (0.5f).second;
    };
    const auto watched = same (true);
    const auto unwatched = same (false);
    // Exact equality, sample for sample: watching meters must not change a single output value.
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ (watched.getSample (c, i), unwatched.getSample (c, i)) << c << " " << i;
    modules.watchMeters (false);
}
