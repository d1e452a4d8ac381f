// Level following of a slot's meter: mean square and dB ballistics per sample, lock-free reads.
#include "Module/ModuleMeter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace
{
/** One-pole time constant: 63 % of a step in timeMs. */
constexpr float meanSquareLogConstant = -1.0023935f;
constexpr float meanSquareTimeMs = 30.0f;

// Blocks are worked in chunks on the stack: nothing is allocated on the audio thread.
constexpr int chunk = 256;

// A NaN or infinity from a misbehaving plug-in would stay in the smoothers forever.
float finiteOrSilence (float magnitude)
{
    return std::isfinite (magnitude) ? magnitude : 0.0f;
}

} // namespace

namespace
{
std::uint32_t bitsOf (float f)
{
    std::uint32_t b;
    std::memcpy (&b, &f, sizeof b);
    return b;
}

float floatOf (std::uint32_t b)
{
    float f;
    std::memcpy (&f, &b, sizeof f);
    return f;
}

// 20 log10 of a positive, normal, finite float, within 2e-5 dB and exactly 0 at 1: log2 by the
// exponent, then a polynomial in m - 1 (least squares, degree 6) over the mantissa m in
// [sqrt 0.5, sqrt 2), with no division. Signed integers and float selections only, which SSE2
// has as vector operations: the loop below vectorises.
inline float decibelsOfNormal (float value)
{
    const auto bits = (std::int32_t) bitsOf (value);
    const float m = floatOf ((std::uint32_t) ((bits & 0x007fffff) | 0x3f800000));
    const bool high = m > 1.41421356f;
    const auto exponent = (float) ((bits >> 23) - 127) + (high ? 1.0f : 0.0f);
    const float t = (high ? 0.5f * m : m) - 1.0f;

    const float log2M = t * (1.44271578f + t * (-0.721122505f + t * (0.479324026f + t * (-0.367704434f + t * (0.32208916f + t * -0.20530098f)))));
    constexpr float dbPerOctave = 6.0205999f; // 20 log10 2
    return (exponent + log2M) * dbPerOctave;
}

// scale x 20 log10 of each value (finite, not negative), never below floorDb. Three logarithms
// per slot and sample were most of what the meters cost: this loop has no branch and every value
// is computed before the selection, so it vectorises.
void decibelsAtLeast (const float* in, float* out, int n, float floorInput, float scale, float floorDb)
{
    for (int i = 0; i < n; ++i)
    {
        const float v = in[i];
        const float db = scale * decibelsOfNormal (v > floorInput ? v : floorInput);
        // At the floor itself exactly the floor, whichever way the polynomial rounds there.
        out[i] = v <= floorInput ? floorDb : (db < floorDb ? floorDb : db);
    }
}
} // namespace

ModuleMeter::LevelFollower::LevelFollower()
{
    meanSquare.logConstant = meanSquareLogConstant;
    meanSquare.current = 0.0f;
    meanSquare.previous = 1.0f;
    meanSquare.timeMs = meanSquareTimeMs;
    meanSquare.updateCoefficient();
}

float ModuleMeter::LevelFollower::push (float magnitude)
{
    const auto m = finiteOrSilence (magnitude);
    // A finite magnitude above about 1.8e19 squares to infinity; keep the average finite.
    const auto square = std::min (m * m, std::numeric_limits<float>::max());
    const auto q = meanSquare.step (square);
    float x;
    decibelsOfPower (&q, &x, 1);

    const auto result = timing.follow (x);
    level.store (timing.current, std::memory_order_relaxed);
    return result;
}

// The level of a mean square q is 20 log10 (sqrt (q)), that is half the dB of q itself.
void ModuleMeter::LevelFollower::decibelsOfPower (const float* q, float* out, int n) const
{
    decibelsAtLeast (q, out, n, floorLinear * floorLinear, 0.5f, floorDb);
}

float ModuleMeter::floorLinearDefault()
{
    return std::pow (10.0f, -4.8f);
}

ModuleMeter::~ModuleMeter() = default;

float ModuleMeter::getLevel() const
{
    const auto db = level.load (std::memory_order_relaxed);
    return std::min (1.0f, std::max (0.0f, 1.0f - db / floorDb));
}

float ModuleMeter::getLevelChange() const
{
    return output.level.load (std::memory_order_relaxed) - input.level.load (std::memory_order_relaxed);
}

void ModuleMeter::setSampleRate (float sampleRate)
{
    peakTiming.setSampleRate (sampleRate);
    input.timing.setSampleRate (sampleRate);
    input.meanSquare.setSampleRate (sampleRate);
    output.timing.setSampleRate (sampleRate);
    output.meanSquare.setSampleRate (sampleRate);
}

void ModuleMeter::reset()
{
    for (auto* follower : { &input, &output })
    {
        follower->meanSquare.current = 0.0f;
        follower->meanSquare.previous = 1.0f;
        follower->timing.current = follower->floorDb;
        follower->level.store (follower->floorDb, std::memory_order_relaxed);
    }
    peakTiming.current = floorDb;
    level.store (floorDb, std::memory_order_relaxed);
}

void ModuleMeter::pushInput (float magnitude)
{
    input.push (magnitude);
}

void ModuleMeter::pushOutput (float magnitude)
{
    output.push (magnitude);

    const auto m = finiteOrSilence (magnitude);
    float x;
    decibelsAtLeast (&m, &x, 1, floorLinear, 1.0f, floorDb);
    peakTiming.follow (x);
    level.store (peakTiming.current, std::memory_order_relaxed);
}

void ModuleMeter::magnitudesOf (const float* left, const float* right, float* out, int n)
{
    if (right == nullptr)
        for (int i = 0; i < n; ++i)
            out[i] = finiteOrSilence (std::abs (left[i]));
    else
        for (int i = 0; i < n; ++i)
            out[i] = finiteOrSilence (std::abs ((left[i] + right[i]) * 0.5f));
}

namespace
{
// The mean squares' levels follow in groups of this many samples: a mean square moves by about
// 1 % in a group, so what they show stays within hundredths of a dB of following every sample,
// at a sixteenth of their logarithms and ballistics. The peak jumps from sample to sample and
// follows every one.
constexpr int group = 16;

// k steps of a follower with coefficient c toward a level that holds still: one step of this.
float coefficientOver (float c, int k)
{
    float keep = 1.0f;
    for (int i = 0; i < k; ++i)
        keep *= 1.0f - c;
    return 1.0f - keep;
}

// A mean square over one group in closed form, k one-pole steps at once: the weight of each
// square and the decay of what came before. Four partial sums, not one chain of additions.
struct GroupAverage
{
    explicit GroupAverage (float c)
    {
        float keep = 1.0f;
        for (int i = group - 1; i >= 0; --i)
        {
            weights[i] = c * keep;
            keep *= 1.0f - c;
        }
        decay = keep;
        perSample = 1.0f - c;
    }

    float next (float current, const float* squares, int k) const
    {
        // A shorter group takes the last k weights.
        const float* w = weights + (group - k);
        float s[4] = {};
        int i = 0;
        for (; i + 4 <= k; i += 4)
            for (int j = 0; j < 4; ++j)
                s[j] += w[i + j] * squares[i + j];
        for (; i < k; ++i)
            s[0] += w[i] * squares[i];
        float d = decay;
        if (k != group)
        {
            d = 1.0f;
            for (int j = 0; j < k; ++j)
                d *= perSample;
        }
        return d * current + ((s[0] + s[1]) + (s[2] + s[3]));
    }

    float weights[group];
    float decay, perSample;
};

// The peak over a run of levels in dB. With an instant attack each sample's step is the map
// c -> max (x, a c + r x) (a = 1 - r: rising to x or releasing toward it), and such maps compose
// into one of the same form, c -> max (m, a^n c + b). So the run is cut in sixteen pieces whose
// maps are built side by side (sixteen independent chains, laid out to be worked four at a time
// in vector registers), then applied to the follower in turn: the same course as sample by
// sample, but for rounding. The levels are taken from the floor (the maps keep their form when
// shifted), so silence stays exactly at the floor.
float followPeakInPieces (float current, const float* levels, int n, float r, float floor)
{
    constexpr int pieces = 16;
    const float a = 1.0f - r;
    const int length = n / pieces;
    current -= floor;

    // Sample i of piece p at [i][p]: one step of every chain reads one row.
    float x[chunk];
    for (int p = 0; p < pieces; ++p)
        for (int i = 0; i < length; ++i)
            x[i * pieces + p] = levels[p * length + i] - floor;

    // Four chains to a vector register (the compiler's vector types, on every target).
    using Lanes = float __attribute__ ((vector_size (16)));
    constexpr int width = 4, vectors = pieces / width;
    constexpr auto lowest = -std::numeric_limits<float>::infinity();
    const Lanes av { a, a, a, a }, rv { r, r, r, r };
    Lanes m[vectors], b[vectors];
    for (int k = 0; k < vectors; ++k)
    {
        m[k] = Lanes { lowest, lowest, lowest, lowest };
        b[k] = Lanes {};
    }
    for (int i = 0; i < length; ++i)
        for (int k = 0; k < vectors; ++k)
        {
            Lanes v;
            std::memcpy (&v, x + i * pieces + k * width, sizeof v);
            const Lanes released = av * m[k] + rv * v;
            m[k] = v > released ? v : released;
            b[k] = av * b[k] + rv * v;
        }

    // a^length by squaring: a few multiplications instead of a chain of length.
    float decay = 1.0f, power = a;
    for (int k = length; k > 0; k >>= 1, power *= power)
        if ((k & 1) != 0)
            decay *= power;
    for (int p = 0; p < pieces; ++p)
        current = std::max (m[p / width][p % width], decay * current + b[p / width][p % width]);

    // What the pieces left over, one sample at a time.
    for (int i = pieces * length; i < n; ++i)
    {
        const float v = levels[i] - floor;
        current = std::max (v, a * current + r * v);
    }
    return current + floor;
}

struct GroupSteps
{
    GroupSteps (const EnvelopeTiming& t, int k) : attack (coefficientOver (t.attackCoefficient, k)), release (coefficientOver (t.releaseCoefficient, k)) {}

    void follow (EnvelopeTiming& t, float x) const
    {
        t.current += (x - t.current) * (x > t.current ? attack : release);
    }

    float attack, release;
};
} // namespace

// The peak steps every sample; the mean squares, their levels, logarithms and ballistics once a
// group, toward the group's last mean square.
void ModuleMeter::pushBlock (const float* inputMagnitudes, const float* outputLeft, const float* outputRight, int n)
{
    const bool withOutput = outputLeft != nullptr;
    auto inSquare = input.meanSquare, outSquare = output.meanSquare;
    auto inTiming = input.timing, outTiming = output.timing, peak = peakTiming;
    const GroupSteps inFull (inTiming, group), outFull (outTiming, group);
    const GroupAverage inAverage (inSquare.coefficient), outAverage (outSquare.coefficient);
    constexpr auto largest = std::numeric_limits<float>::max();
    constexpr int groupsPerChunk = chunk / group;

    for (int done = 0; done < n; done += chunk)
    {
        const int count = std::min (chunk, n - done);
        const int groups = (count + group - 1) / group;
        const auto* in = inputMagnitudes + done;
        float outMagnitude[chunk], peakDb[chunk], inSquares[chunk], outSquares[chunk];
        float inDb[groupsPerChunk], outDb[groupsPerChunk];

        for (int i = 0; i < count; ++i)
            inSquares[i] = std::min (in[i] * in[i], largest);
        if (withOutput)
        {
            magnitudesOf (outputLeft + done, outputRight != nullptr ? outputRight + done : nullptr, outMagnitude, count);
            decibelsAtLeast (outMagnitude, peakDb, count, floorLinear, 1.0f, floorDb);
            for (int i = 0; i < count; ++i)
                outSquares[i] = std::min (outMagnitude[i] * outMagnitude[i], largest);
            if (peak.attackCoefficient == 1.0f)
                peak.current = followPeakInPieces (peak.current, peakDb, count, peak.releaseCoefficient, floorDb);
            else
                for (int i = 0; i < count; ++i)
                    peak.follow (peakDb[i]);
        }

        for (int g = 0; g < groups; ++g)
        {
            const int begin = g * group, k = std::min (group, count - begin);
            inSquare.previous = inSquare.current;
            inSquare.current = inAverage.next (inSquare.current, inSquares + begin, k);
            inDb[g] = inSquare.current;
            if (withOutput)
            {
                outSquare.previous = outSquare.current;
                outSquare.current = outAverage.next (outSquare.current, outSquares + begin, k);
                outDb[g] = outSquare.current;
            }
        }

        input.decibelsOfPower (inDb, inDb, groups);
        if (withOutput)
            output.decibelsOfPower (outDb, outDb, groups);

        for (int g = 0; g < groups; ++g)
        {
            const int k = std::min (group, count - g * group);
            if (k == group)
            {
                inFull.follow (inTiming, inDb[g]);
                if (withOutput)
                    outFull.follow (outTiming, outDb[g]);
            }
            else
            {
                GroupSteps (inTiming, k).follow (inTiming, inDb[g]);
                if (withOutput)
                    GroupSteps (outTiming, k).follow (outTiming, outDb[g]);
            }
        }
    }

    input.meanSquare = inSquare;
    input.timing = inTiming;
    input.level.store (inTiming.current, std::memory_order_relaxed);
    if (withOutput)
    {
        output.meanSquare = outSquare;
        output.timing = outTiming;
        peakTiming = peak;
        output.level.store (outTiming.current, std::memory_order_relaxed);
        level.store (peak.current, std::memory_order_relaxed);
    }
}
