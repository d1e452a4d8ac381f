// Level following of a slot's meter: mean square and dB ballistics per sample, lock-free reads.
#include "Module/ModuleMeter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{
/** One-pole time constant: 63 % of a step in timeMs. */
constexpr float meanSquareLogConstant = -1.0023935f;
constexpr float meanSquareTimeMs = 30.0f;

// A NaN or infinity from a misbehaving plug-in would stay in the smoothers forever.
float finiteOrSilence (float magnitude)
{
    return std::isfinite (magnitude) ? magnitude : 0.0f;
}
} // namespace

ModuleManager::Meter::LevelFollower::LevelFollower()
{
    meanSquare.logConstant = meanSquareLogConstant;
    meanSquare.current = 0.0f;
    meanSquare.previous = 1.0f;
    meanSquare.timeMs = meanSquareTimeMs;
    meanSquare.updateCoefficient();
}

float ModuleManager::Meter::LevelFollower::push (float magnitude)
{
    const auto m = finiteOrSilence (magnitude);
    // A finite magnitude above about 1.8e19 squares to infinity; keep the average finite.
    const auto square = std::min (m * m, std::numeric_limits<float>::max());
    const auto q = meanSquare.step (square);
    const auto r = std::sqrt (std::max (q, 0.0f));
    const auto x = r < floorLinear ? floorDb : 20.0f * std::log10 (r);

    const auto result = timing.follow (x);
    level.store (timing.current, std::memory_order_relaxed);
    return result;
}

float ModuleManager::Meter::floorLinearDefault()
{
    return std::pow (10.0f, -4.8f);
}

ModuleManager::Meter::~Meter() = default;

float ModuleManager::Meter::getLevel() const
{
    const auto db = level.load (std::memory_order_relaxed);
    return std::min (1.0f, std::max (0.0f, 1.0f - db / floorDb));
}

float ModuleManager::Meter::getLevelChange() const
{
    return output.level.load (std::memory_order_relaxed) - input.level.load (std::memory_order_relaxed);
}

void ModuleManager::Meter::setSampleRate (float sampleRate)
{
    peakTiming.setSampleRate (sampleRate);
    input.timing.setSampleRate (sampleRate);
    input.meanSquare.setSampleRate (sampleRate);
    output.timing.setSampleRate (sampleRate);
    output.meanSquare.setSampleRate (sampleRate);
}

void ModuleManager::Meter::pushInput (float magnitude)
{
    input.push (magnitude);
}

void ModuleManager::Meter::pushOutput (float magnitude)
{
    output.push (magnitude);

    const auto m = finiteOrSilence (magnitude);
    const auto x = m < floorLinear ? floorDb : 20.0f * std::log10 (m);
    peakTiming.follow (x);
    level.store (peakTiming.current, std::memory_order_relaxed);
}
