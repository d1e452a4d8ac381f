/*
 * Keeps a power-of-two ring per channel. process copies a block in at the shared write position
 * and copies out the span that lies delay samples behind it. Only advance moves that position, so
 * every channel of a block works from the same place, and advance comes once after them all.
 */
#include "Module/DelayRing.h"

#include <algorithm>
#include <cstring>

namespace
{
int nextPowerOfTwo (int n)
{
    int p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

// A ring at least this much longer than the longest delay takes a block in one pass.
constexpr int chunkRoom = 8192;
} // namespace

// The extra room lets a pass cover size - delay samples; maxDelay 1000 needs 9192, rounded up to
// 16384, which gives mask 16383.
DelayRing::DelayRing (int longestDelay)
    : maxDelay (std::max (0, longestDelay)),
      mask (nextPowerOfTwo (maxDelay + chunkRoom) - 1)
{
    for (auto& channel : storage)
        channel.assign ((size_t) mask + 1, 0.0f);
}

void DelayRing::reset()
{
    for (auto& channel : storage)
        std::fill (channel.begin(), channel.end(), 0.0f);
    writePosition = 0;
}

void DelayRing::process (int channel, const float* in, float* out, int n, int delay)
{
    if (channel < 0 || channel >= numChannels || n <= 0)
        return;
    delay = std::clamp (delay, 0, maxDelay);
    auto* ring = storage[channel].data();
    const int size = mask + 1;
    // Reads must never reach samples this block has not written yet nor ones it overwrote.
    const int chunk = size - delay;

    for (int done = 0; done < n;)
    {
        // With delay 1000 and size 16384 a pass is at most 15384 samples, so a 20000-sample block
        // takes two passes.
        const int count = std::min (chunk, n - done);
        const int start = (writePosition + done) & mask;
        const int first = std::min (count, size - start);
        std::memcpy (ring + start, in + done, sizeof (float) * (size_t) first);
        std::memcpy (ring, in + done + first, sizeof (float) * (size_t) (count - first));

        if (out != nullptr)
        {
            const int from = (start - delay) & mask;
            const int head = std::min (count, size - from);
            std::memmove (out + done, ring + from, sizeof (float) * (size_t) head);
            std::memmove (out + done + head, ring, sizeof (float) * (size_t) (count - head));
        }
        done += count;
    }
}

void DelayRing::advance (int n)
{
    if (n > 0)
        writePosition = (writePosition + n) & mask;
}
