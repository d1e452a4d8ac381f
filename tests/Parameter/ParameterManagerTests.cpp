/*
 * Tests how a ParameterManager delivers parameter changes and converts values, and how
 * GenericParameterFloat treats host input and concurrent use. The fixture declares float
 * parameters a, b and c and registers two recorders. One gets a call on every setValue; the other
 * gets changes merged into one delivery per call of dispatchPendingChanges. Later tests check that
 * a held pendingLock postpones delivery without blocking, that writers on many threads never cause
 * a duplicate in one block, and how texts, choices, level steps and non-finite host values are
 * handled.
 */
#include "TestSupport.h"

#include "fixtures/FixtureProcessor.h"
#include "Parameter/ParameterManager.h"
#include "Parameter/ParameterTexts.h"
#include "Platform/Invariant.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace
{
// Minimal processor with a name and an empty processBlock, there only so a ParameterManager has a
// processor to be built on.
struct BareProcessor : FixtureProcessor
{
    const juce::String getName() const override { return "bare"; }
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
};

// Collects the identifiers a listener is given. The mutex is there because callbacks can arrive on
// writer threads while the test thread calls take.
struct Recorder : ParameterManager::CallbackListener
{
    void parameterChanged (juce::String id) override
    {
        const std::lock_guard<std::mutex> g (mutex);
        ids.add (id);
    }
    // Returns everything recorded since the last take and empties the list, so each check sees one
    // block's deliveries only.
    juce::StringArray take()
    {
        const std::lock_guard<std::mutex> g (mutex);
        auto copy = ids;
        ids.clear();
        return copy;
    }
    std::mutex mutex;
    juce::StringArray ids;
};

// Float descriptor whose name is its identifier, with range -10 to 10 and step 0.1. With label
// "dB" a value of -6 is shown as "-6.0dB".
ParameterDescriptor floatDescriptor (const juce::String& id, const juce::String& label = {})
{
    ParameterDescriptor d;
    d.parameterID = id;
    d.name = id;
    d.label = label;
    d.range = { -10.0f, 10.0f, 0.1f };
    return d;
}

struct ManagerFixture : ::testing::Test
{
    // The deferred recorder is registered before finalize and the immediate one after it. The
    // first dispatch after construction hands a, b and c to the deferred recorder, so tests that
    // watch later changes dispatch once and discard that first delivery.
    ManagerFixture()
    {
        for (auto id : { "a", "b", "c" })
            manager.addParameter (floatDescriptor (id));
        // As the tests show, false here gives merged delivery at dispatchPendingChanges, and true
        // below gives a call on each setValue.
        manager.addCallbackListener (&deferred, false);
        manager.finalize();
        manager.addCallbackListener (&immediate, true);
    }
    // The recorders are declared after the manager, so they are destroyed before it; removing them
    // here keeps the manager from holding pointers to destroyed recorders.
    ~ManagerFixture() override
    {
        manager.removeCallbackListener (&deferred);
        manager.removeCallbackListener (&immediate);
    }

    BareProcessor processor;
    ParameterManager manager { processor, "ParamState" };
    Recorder deferred, immediate;
};
} // namespace

// Each declared identifier arrives exactly once, in declaration order. A second dispatch with
// nothing changed delivers nothing.
TEST_F (ManagerFixture, firstBlockDeliversEveryIdentifierOnceInOrder)
{
    manager.dispatchPendingChanges();
    EXPECT_EQ (deferred.take(), juce::StringArray ({ "a", "b", "c" }));
    manager.dispatchPendingChanges();
    EXPECT_TRUE (deferred.take().isEmpty());
}

TEST_F (ManagerFixture, changesMergeToOneDeliveryPerBlockInOrderOfFirstChange)
{
    manager.dispatchPendingChanges();
    deferred.take();

    // A hundred writes to c cycle through -5.0 to 4.5 in steps of 0.5 (i = 0 gives -5, i = 19
    // gives 4.5). The immediate recorder sees all 102 writes, while the deferred one gets c once
    // and then a, ordered by first change, with c ending at 1.0.
    for (int i = 0; i < 100; ++i)
        manager.setValue ("c", (float) (i % 20) * 0.5f - 5.0f);
    manager.setValue ("a", 3.0f);
    manager.setValue ("c", 1.0f);

    EXPECT_EQ (immediate.take().size(), 102);
    manager.dispatchPendingChanges();
    EXPECT_EQ (deferred.take(), juce::StringArray ({ "c", "a" }));
    EXPECT_FLOAT_EQ (manager.getValue ("c"), 1.0f);
}

TEST_F (ManagerFixture, aHeldLockDefersDeliveryWithoutWaiting)
{
    manager.dispatchPendingChanges();
    deferred.take();
    manager.setValue ("b", 2.0f);

    // The holder lets go only once the dispatch has returned, or at a hang guard when the
    // dispatch waits for the lock instead of leaving the changes for the next time.
    std::atomic<bool> held { false }, release { false }, holderGaveUp { false };
    // Holds the manager's pendingLock until release is set, which happens only after
    // dispatchPendingChanges has returned. It yields rather than sleeps so the lock goes promptly;
    // the 30 s guard turns a blocking dispatch into a failure instead of a hang.
    std::thread holder ([&] {
        const juce::ScopedLock sl (manager.pendingLock);
        held = true;
        const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds (30);
        while (! release)
        {
            if (std::chrono::steady_clock::now() > giveUpAt)
            {
                holderGaveUp = true;
                return;
            }
            std::this_thread::yield();
        }
    });
    // Dispatch must not start before the holder really owns the lock, or the test would prove
    // nothing.
    while (! held)
        std::this_thread::yield();

    manager.dispatchPendingChanges();
    manager.setValue ("a", 2.0f); // changes made meanwhile are not lost either
    release = true;
    holder.join();

    EXPECT_FALSE (holderGaveUp.load()) << "the dispatch waited for the lock";
    // Nothing was delivered while the lock was held. The next dispatch delivers b, pending from
    // before, and then a, set during the hold.
    EXPECT_TRUE (deferred.take().isEmpty());
    manager.dispatchPendingChanges();
    EXPECT_EQ (deferred.take(), juce::StringArray ({ "b", "a" }));
}

TEST_F (ManagerFixture, changesFromManyThreadsAreAllDeliveredAndNeverTwicePerBlock)
{
    std::atomic<bool> stop { false };
    std::vector<std::thread> writers;
    // Sets stop and joins every writer. It is used after the dispatch loop so no writer outlives
    // the manager.
    const auto joinAll = [&] {
        stop = true;
        for (auto& t : writers)
            if (t.joinable())
                t.join();
    };
    // Three writers each rewrite their own identifier without pause until stop, with values from 0
    // to 9.9. id is captured by value because the loop variable goes away.
    for (auto id : { "a", "b", "c" })
        writers.emplace_back ([&, id] {
            for (int i = 0; ! stop; ++i)
                manager.setValue (id, (float) (i % 100) * 0.1f);
        });

    int duplicateBlocks = 0, delivered = 0;
    // Five thousand dispatches race the writers. A block whose list shrinks under a case-sensitive
    // removeDuplicates had an identifier twice.
    for (int block = 0; block < 5000; ++block)
    {
        manager.dispatchPendingChanges();
        auto ids = deferred.take();
        delivered += ids.size();
        auto unique = ids;
        unique.removeDuplicates (false);
        duplicateBlocks += unique.size() != ids.size() ? 1 : 0;
    }
    joinAll();
    EXPECT_EQ (duplicateBlocks, 0);
    EXPECT_GT (delivered, 0);

    // After the writers stop, a fresh change still reaches the deferred listener, so no pending
    // state was left stuck by the race.
    manager.setValue ("a", 9.0f);
    manager.dispatchPendingChanges();
    EXPECT_TRUE (deferred.take().contains ("a"));
}

TEST (ParameterManager, defaultConversionsPerType)
{
    KorvelTest::expectInvariantReports(); // undeclared parameters are asked for
    BareProcessor processor;
    ParameterManager manager (processor, "ParamState");

    manager.addParameter (floatDescriptor ("gain", "dB"));

    ParameterDescriptor choice;
    choice.type = ParameterDescriptor::Choice;
    choice.parameterID = "mode";
    choice.name = "Mode";
    choice.choices = { "Off", "On" };
    manager.addParameter (choice);

    ParameterDescriptor generic;
    generic.parameterID = "generic";
    generic.name = "Generic";
    generic.range = { 0.0f, 1.0f, 0.001f };
    manager.addGenericParameter (generic);
    manager.finalize();

    auto* gain = manager.getParameter ("gain");
    // One decimal place follows from the 0.1 step, and the label is appended without a blank.
    EXPECT_EQ (gain->getText (gain->convertTo0to1 (-6.0f), 0), "-6.0dB");

    auto* mode = manager.getParameter ("mode");
    // Choice texts match by exact case: "On" gives index 1, while "on" matches nothing and reads
    // back as 0.
    EXPECT_EQ (mode->convertFrom0to1 (mode->getValueForText ("On")), 1.0f);
    EXPECT_EQ (mode->convertFrom0to1 (mode->getValueForText ("on")), 0.0f);

    auto* g = manager.getParameter ("generic");
    // Through addGenericParameter this range with a 0.001 step shows two decimals, unlike the
    // three of a bare GenericParameterFloat below.
    EXPECT_EQ (g->getText (0.5f, 0), "0.50");
    EXPECT_EQ (g->getCategory(), juce::AudioProcessorParameter::genericParameter);

    // Two reads and one write with an undeclared identifier each return or take 0 harmlessly, and
    // the invariant counter grows by exactly 2 over the three calls.
    const auto reports = Invariant::reportCount();
    EXPECT_EQ (manager.getValue ("never-declared"), 0.0f);
    EXPECT_EQ (manager.getNormalisedValue ("never-declared"), 0.0f);
    manager.setValue ("never-declared", 1.0f);
    EXPECT_EQ (Invariant::reportCount(), reports + 2);
}

// A Follower is sent the value the Leader uses; the framework's float arithmetic would leave
// -12 dB at -11.999992 and 0 dB at 0.0000076, so the two would not compute the same gain.
TEST (ParameterManager, levelsAndUnitsSitOnExactThousandths)
{
    BareProcessor processor;
    ParameterManager manager (processor, "ParamState");
    ParameterDescriptor level = floatDescriptor ("level", "dB"), unit = floatDescriptor ("unit"), generic = floatDescriptor ("generic");
    level.range = ParameterTexts::levelRange();
    unit.range = ParameterTexts::unitRange();
    generic.range = ParameterTexts::unitRange();
    manager.addParameter (level);
    manager.addParameter (unit);
    manager.addGenericParameter (generic);
    manager.finalize();

    // The ends of the level range, thousandths on either side of zero, and plain unit values. Each
    // must read back exactly equal (EXPECT_EQ, not near) when set directly and when set through
    // the host's normalised value.
    const struct { const char* id; float value; } cases[] = {
        { "level", -96.0f }, { "level", -12.0f }, { "level", -6.0f }, { "level", -0.001f }, { "level", 0.0f },
        { "level", 0.001f }, { "level", 3.7f }, { "level", 20.0f }, { "unit", 0.0f }, { "unit", 0.001f },
        { "unit", 0.3f }, { "unit", 0.999f }, { "unit", 1.0f }, { "generic", 0.3f }, { "generic", 0.777f },
    };
    for (const auto& c : cases)
    {
        manager.setValue (c.id, c.value);
        EXPECT_EQ (manager.getValue (c.id), c.value) << c.id << " " << c.value;
        // From the host's side: the normalised value of the same setting.
        auto* parameter = manager.getParameter (c.id);
        // A round trip through the normalised 0 to 1 scale, as a host would send it.
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (c.value));
        EXPECT_EQ (manager.getValue (c.id), c.value) << c.id << " " << c.value << " from the host";
    }

    // 0 dB stays at the middle of the host's range; values off the step land on it.
    EXPECT_NEAR (manager.getParameter ("level")->convertTo0to1 (0.0f), 0.5f, 1.0e-6f);
    // -12.0004 lies off the thousandth step and snaps to -12. 100 lies above the range and clamps
    // to its top, 20.
    manager.setValue ("level", -12.0004f);
    EXPECT_EQ (manager.getValue ("level"), -12.0f);
    manager.setValue ("level", 100.0f);
    EXPECT_EQ (manager.getValue ("level"), 20.0f);
}

TEST (GenericParameterFloat, ignoresNonFiniteValuesFromTheHost)
{
    // Unit range with default 1.0 and no text conversions given, so the interval sets the decimal
    // places.
    GenericParameterFloat p ({ "m", 0 }, "M", ParameterTexts::unitRange(), 1.0f, {}, juce::AudioProcessorParameter::genericParameter, {}, {});
    p.setValue (0.25f);
    // NaN and infinity are dropped, leaving the earlier 0.25 in place.
    p.setValue (std::numeric_limits<float>::quiet_NaN());
    p.setValue (std::numeric_limits<float>::infinity());
    EXPECT_FLOAT_EQ (p.get(), 0.25f);
    // A normalised value above 1 is clamped, so the unit range reads 1.0.
    p.setValue (7.0f);
    EXPECT_FLOAT_EQ (p.get(), 1.0f);
    // An unparsable text such as "nan" yields 0, not NaN.
    EXPECT_FLOAT_EQ (p.getValueForText ("nan"), 0.0f);
    // Decimal places follow the interval when no conversion is given.
    EXPECT_EQ (p.getText (0.5f, 0), "0.500");
}

// A host asks for texts on its own threads while the message thread gives a macro its new text
// function: every text is one function's whole answer (a function half replaced crashes).
TEST (GenericParameterFloat, aTextAskedOnAnotherThreadWhileItsFunctionIsReplacedIsOneOrTheOther)
{
    // Two functions whose answers differ in length, so a torn or mixed text would show.
    const GenericParameterFloat::StringFromValue first = [] (float, int) { return juce::String ("first"); };
    const GenericParameterFloat::StringFromValue second = [] (float, int) { return juce::String ("second function"); };
    GenericParameterFloat p ({ "m", 0 }, "M", ParameterTexts::unitRange(), 1.0f, {}, juce::AudioProcessorParameter::genericParameter, first, {});

    constexpr int rounds = 20000;
    std::atomic<int> odd { 0 };
    // The host thread asks for 20000 texts while the test thread swaps the function the same
    // number of times. Any answer that is not one function's whole text is counted.
    std::thread host ([&]
    {
        for (int i = 0; i < rounds; ++i)
        {
            const auto text = p.getText (0.5f, 0);
            if (text != "first" && text != "second function")
                ++odd;
        }
    });
    for (int i = 0; i < rounds; ++i)
        p.setStringFromValue (i % 2 == 0 ? second : first);
    host.join();
    EXPECT_EQ (odd.load(), 0);
}
