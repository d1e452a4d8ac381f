// Which of a fixed set of items changed since they were last collected, each at most once however
// often it changed: a flag per item and a queue of the flagged ones in the order they were first
// flagged. Marking never blocks or allocates, so the audio thread and plug-ins' threads may mark.
#pragma once

#include "Platform/BoundedQueue.h"

#include <atomic>
#include <memory>

class CoalescedChanges
{
public:
    /** Before any mark or collect. With allMarked every item starts out marked, in index order. */
    void allocate (int count, bool allMarked)
    {
        size = juce::jmax (0, count);
        marked.reset (new std::atomic<bool>[(size_t) juce::jmax (1, size)]);
        queue.allocate ((size_t) juce::jmax (1, size));
        for (int i = 0; i < size; ++i)
        {
            marked[(size_t) i].store (allMarked);
            if (allMarked)
                queue.push ([i] (int& cell) { cell = i; });
        }
    }

    /** Any thread, real-time safe. True when the item was not marked yet. Out-of-range indices
        are ignored. A value written before the mark is seen by the collection that takes it. */
    bool mark (int index)
    {
        if (! juce::isPositiveAndBelow (index, size) || marked[(size_t) index].exchange (true, std::memory_order_acq_rel))
            return false;
        // Room for every item at once, so this cannot fail.
        queue.push ([index] (int& cell) { cell = index; });
        return true;
    }

    /** One collector at a time. Takes up to maxCount marked items into out, in marking order,
        and unmarks them only once all are taken: an item marked again while its value is being
        read afterwards is collected next time, never twice in one collection and never lost. */
    int collect (int* out, int maxCount)
    {
        int count = 0;
        while (size > 0 && count < maxCount && queue.pop ([&] (int& cell) { out[count] = cell; }))
            ++count;
        // An exchange, not a store: the collector reads the items' values after this, and a
        // plain store may be reordered after those reads. A change landing between a value read
        // too early and the mark cleared late would find its mark still set, queue nothing and
        // wait for the item's next move. Reading the mark (acquire) also takes in every value
        // written before a mark() that found it set, so that value is the one read.
        for (int i = 0; i < count; ++i)
            marked[(size_t) out[i]].exchange (false, std::memory_order_seq_cst);
        return count;
    }

    /** Any thread. Whether something is waiting to be collected. */
    bool hasMarked() const { return size > 0 && queue.hasReady(); }

    int getSize() const { return size; }

private:
    int size = 0;
    std::unique_ptr<std::atomic<bool>[]> marked;
    BoundedQueue<int> queue;
};
