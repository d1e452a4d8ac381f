// A bounded queue of fixed cells for real-time threads: any number of producers and consumers,
// never blocking, never allocating once made. Each cell carries a sequence number that says
// whose turn it is (written, read, free again), so no lock is needed.
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <memory>

template <typename Item>
class BoundedQueue
{
public:
    /** Before any push or pop: room for at least capacity items (rounded up to a power of two). */
    void allocate (size_t capacity)
    {
        size_t size = 2;
        while (size < capacity)
            size <<= 1;
        cells.reset (new Cell[size]);
        for (size_t i = 0; i < size; ++i)
            cells[i].sequence.store (i, std::memory_order_relaxed);
        mask = size - 1;
        enqueuePosition.store (0);
        dequeuePosition.store (0);
    }

    /** Any thread. fill (Item&) writes the item in its cell; false (fill not called) when full. */
    template <typename Fill>
    bool push (Fill&& fill)
    {
        auto position = enqueuePosition.load (std::memory_order_relaxed);
        for (;;)
        {
            auto& cell = cells[position & mask];
            const auto difference = (std::intptr_t) cell.sequence.load (std::memory_order_acquire) - (std::intptr_t) position;
            if (difference == 0)
            {
                if (enqueuePosition.compare_exchange_weak (position, position + 1, std::memory_order_relaxed))
                {
                    fill (cell.item);
                    cell.sequence.store (position + 1, std::memory_order_release);
                    return true;
                }
            }
            else if (difference < 0)
                return false;
            else
                position = enqueuePosition.load (std::memory_order_relaxed);
        }
    }

    /** Any thread. take (Item&) reads the oldest ready item; false (take not called) when none is. */
    template <typename Take>
    bool pop (Take&& take)
    {
        auto position = dequeuePosition.load (std::memory_order_relaxed);
        for (;;)
        {
            auto& cell = cells[position & mask];
            const auto difference = (std::intptr_t) cell.sequence.load (std::memory_order_acquire) - (std::intptr_t) (position + 1);
            if (difference == 0)
            {
                if (dequeuePosition.compare_exchange_weak (position, position + 1, std::memory_order_relaxed))
                {
                    take (cell.item);
                    cell.sequence.store (position + mask + 1, std::memory_order_release);
                    return true;
                }
            }
            else if (difference < 0)
                return false;
            else
                position = dequeuePosition.load (std::memory_order_relaxed);
        }
    }

    /** Any thread. Whether the oldest item is ready to pop. */
    bool hasReady() const
    {
        const auto position = dequeuePosition.load (std::memory_order_relaxed);
        return cells[position & mask].sequence.load (std::memory_order_acquire) == position + 1;
    }

private:
    struct Cell
    {
        std::atomic<size_t> sequence { 0 };
        Item item {};
    };

    std::unique_ptr<Cell[]> cells;
    size_t mask = 0;
    std::atomic<size_t> enqueuePosition { 0 };
    std::atomic<size_t> dequeuePosition { 0 };
};
