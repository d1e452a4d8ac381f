// The ten messages from a Leader to its Followers, each payload's encoder beside its decoder, so
// that the Leader, the Follower and the tests share one definition of the bytes.
#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace Net
{
/*  A payload is an int32 type 1..10 and then its fields, little-endian, without gaps; a text is
    UTF-8 with one NUL; a block is an int32 byte count and the bytes.
*/
class KorvelProtocol
{
public:
    enum Type : juce::int32
    {
        fullState = 1,
        globalParameter = 2,
        moduleParameter = 3,
        moveModule = 4,
        removeModule = 5,
        insertModule = 6,
        moduleState = 7,
        listName = 8,
        macroMapping = 9,
        unlinkAll = 10
    };

    static constexpr size_t moduleParameterSize = 24;

    /** What a decoded message turns into; the Follower's processor implements it. handleMessage
        calls it only with what it has checked: slots 0..9, rows 0..24, macros 0..9 or -1,
        letters 'A'..'J' or -1, indices not negative (or -1 in a row), finite values (plug-in
        values within 0..1), non-empty parameter identifiers, blocks that are binary XML wrappers. */
    class Listener
    {
    public:
        virtual ~Listener() = default;
        /** The binary XML wrapper of the element "state". */
        virtual void onFullState (const juce::MemoryBlock& state) = 0;
        virtual void onGlobalParameter (const juce::String& parameterID, float plainValue) = 0;
        virtual void onModuleParameter (int slot, int parameterIndex, float normalisedValue) = 0;
        virtual void onMoveModule (int from, int to) { juce::ignoreUnused (from, to); }
        virtual void onRemoveModule (int slot) { juce::ignoreUnused (slot); }
        /** record: the binary XML wrapper of one "module" element. */
        virtual void onInsertModule (int slot, bool replaced, const juce::MemoryBlock& record) { juce::ignoreUnused (slot, replaced, record); }
        virtual void onModuleState (int slot, const juce::MemoryBlock& record) { juce::ignoreUnused (slot, record); }
        virtual void onListName (const juce::String& name) { juce::ignoreUnused (name); }
        virtual void onMacroMapping (int row, int macro, int moduleLetter, int parameterIndex) = 0;
        virtual void onUnlinkAll() {}
        /** Message thread. Messages handed over and not yet applied: the connection hands over
            no more until they are, so that neither side holds the message thread for long. */
        virtual bool hasMessagesWaiting() const { return false; }
    };

    //==============================================================================
    // Encoders. Any thread.

    /** element: "state" with "ParamState" and "ModuleParamState". */
    static juce::MemoryBlock encodeFullState (const juce::XmlElement& element);
    static juce::MemoryBlock encodeGlobalParameter (const juce::String& parameterID, float plainValue);
    /** sendTimeMs: the high-resolution millisecond counter, not a wall-clock time. */
    static juce::MemoryBlock encodeModuleParameter (int slot, int parameterIndex, float normalisedValue, double sendTimeMs);
    static juce::MemoryBlock encodeMoveModule (int from, int to);
    static juce::MemoryBlock encodeRemoveModule (int slot);
    /** record: one "module" element. */
    static juce::MemoryBlock encodeInsertModule (int slot, bool replaced, const juce::XmlElement& record);
    static juce::MemoryBlock encodeModuleState (int slot, const juce::XmlElement& record);
    static juce::MemoryBlock encodeListName (const juce::String& name);
    static juce::MemoryBlock encodeMacroMapping (int row, int macro, int moduleLetter, int parameterIndex);
    static juce::MemoryBlock encodeUnlinkAll();

    /** Real-time safe forms of the two messages sent from the audio thread and from hosted
        plug-ins' threads: written into the caller's space, no allocation. The payload size, or 0
        when it does not fit. */
    static size_t writeGlobalParameter (juce::uint8* destination, size_t capacity, const juce::String& parameterID, float plainValue);
    static size_t writeModuleParameter (juce::uint8* destination, size_t capacity, int slot, int parameterIndex,
                                        float normalisedValue, double sendTimeMs);

    /** Any thread. What a GlobalParameter or a ModuleParameter sets (its type and identifier, or
        its type, slot and index), as bytes: a later payload with the same key carries the value
        to apply instead, so an earlier one not yet applied may give way to it. Empty for every
        other payload, and for one that is not exactly its layout. */
    static std::string supersedingKey (const void* payload, size_t size);

    //==============================================================================
    /** Decodes one payload and calls at most one event of the listener. A payload that is not
        exactly its message's layout, a field out of range, a non-finite value, text that is not
        UTF-8 or an unknown type is reported as a failed invariant and dropped. Returns whether
        an event was called. The caller's thread. */
    static bool handleMessage (const void* payload, size_t size, Listener& listener);
    static bool handleMessage (const juce::MemoryBlock& payload, Listener& listener);
};
} // namespace Net
