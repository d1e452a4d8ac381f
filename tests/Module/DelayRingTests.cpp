// The block delay behind the slots' dry path and the bypass path.
#include "Module/DelayRing.h"

#include <gtest/gtest.h>

#include <vector>

TEST (DelayRingTest, GivesEachSampleBackExactlyDelaySamplesLater)
{
    struct Row
    {
        int maxDelay, delay, blockSize;
    };
    // Blocks longer than the ring holds beside the delay are taken in several passes.
    const Row rows[] = { { 100, 0, 64 }, { 100, 1, 1 }, { 100, 100, 64 }, { 100, 250, 64 },
                         { 48000, 47999, 512 }, { 1000, 999, 20000 }, { 95999, 95999, 40000 } };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (testing::Message() << "max " << row.maxDelay << " delay " << row.delay << " block " << row.blockSize);
        DelayRing ring (row.maxDelay);
        // A delay beyond the ring's maximum is expected to act as the maximum: row { 100, 250, 64
        // } expects 100 samples.
        const int expectedDelay = std::min (row.delay, row.maxDelay);
        long t = 0;
        for (int block = 0; block < 6; ++block)
        {
            std::vector<float> left ((size_t) row.blockSize), right ((size_t) row.blockSize), out ((size_t) row.blockSize);
            for (int i = 0; i < row.blockSize; ++i)
            {
                // Samples count from 1, so a zero output can only mean silence from before the
                // first input.
                left[(size_t) i] = (float) (t + i + 1);
                right[(size_t) i] = -(float) (t + i + 1);
            }
            ring.process (0, left.data(), out.data(), row.blockSize, row.delay);
            // Channel 1 reads and writes the same buffer, so the ring must take in each sample
            // before it overwrites it.
            ring.process (1, right.data(), right.data(), row.blockSize, row.delay); // in place
            // Called once per block after both channels, so both channels share one write
            // position.
            ring.advance (row.blockSize);

            for (int i = 0; i < row.blockSize; ++i)
            {
                // Example: delay 1, block 1: at t = 0 the source is -1, giving 0; at t = 1 the
                // source is 0, giving 1.
                const long source = t + i - expectedDelay;
                const float expected = source < 0 ? 0.0f : (float) (source + 1);
                ASSERT_EQ (out[(size_t) i], expected) << "sample " << t + i;
                ASSERT_EQ (right[(size_t) i], -expected) << "sample " << t + i;
            }
            t += row.blockSize;
        }

        ring.reset();
        std::vector<float> in (16, 5.0f), out (16, 1.0f);
        ring.process (0, in.data(), out.data(), 16, 16);
        // With delay 16 over a 16-sample block, out[0] comes from before the reset, so it must be
        // 0, not the prefilled 1.
        EXPECT_EQ (out[0], 0.0f) << "reset leaves silence behind";
    }
}
