// A slot's click-free linear gain (input gain, dry, wet): the target and the smoother reaching it.
#pragma once

#include "Module/SmootherGeneric.h"

struct SmoothedGain
{
    SmoothedGain()
    {
        smoother.current = 1.0f;
        smoother.previous = -1.0f;
        smoother.timeMs = 20.0f;
    }

    float target = 1.0f;
    SmootherGeneric<float> smoother;
};
