// A whole-sample delay for up to two channels that moves blocks with memcpy: the slots' dry path
// and the global bypass path, which run on every block whether or not they are heard.
#pragma once

#include <vector>

class DelayRing
{
public:
    static constexpr int numChannels = 2;

    /** Any thread before use; allocates room for delays up to maxDelay samples. */
    explicit DelayRing (int maxDelay);

    /** Message thread, while the host does not process. Silence in the past. */
    void reset();

    /** Audio thread. Writes n input samples of a channel and, when out is not null, gives the
        same n samples delayed by delay (clamped to 0..maxDelay): out[i] = in[i - delay]. in and out
        may be the same buffer. Every channel of a block is given the same n, then advance (n). */
    void process (int channel, const float* in, float* out, int n, int delay);
    void advance (int n);

    int getMaxDelay() const { return maxDelay; }

private:
    int maxDelay;
    int mask;
    int writePosition = 0;
    std::vector<float> storage[numChannels];
};
