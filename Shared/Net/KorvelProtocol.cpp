/*
 * Builds each protocol payload as an int32 type followed by that type's fields, all little-endian,
 * through PayloadWriter, and writes the two parameter messages straight into a caller's buffer
 * without allocating. supersedingKey picks out which parameter a parameter message sets, so a
 * newer value can replace a queued older one. handleMessage parses a payload with PayloadReader,
 * requiring the exact layout and in-range fields. A valid payload calls exactly one Listener
 * callback and returns true; anything else is reported through KORVEL_REJECTED and returns false.
 */
#include "Net/KorvelProtocol.h"

#include "Module/Limits.h"
#include "Platform/BinaryXml.h"
#include "Platform/Invariant.h"

#include <cstring>
#include <cmath>
#include <limits>

namespace Net
{
namespace
{
// Builds a payload field by field, little-endian.
class PayloadWriter
{
public:
    // The type goes first, so every payload begins with the int32 that handleMessage switches on.
    explicit PayloadWriter (KorvelProtocol::Type type) { int32 (type); }

    PayloadWriter& int32 (int value)
    {
        stream.writeInt (value);
        return *this;
    }
    PayloadWriter& float32 (float value)
    {
        stream.writeFloat (value);
        return *this;
    }
    PayloadWriter& float64 (double value)
    {
        stream.writeDouble (value);
        return *this;
    }
    // The text has no length prefix: the reader finds its end by the NUL written after it.
    PayloadWriter& text (const juce::String& value)
    {
        stream.write (value.toRawUTF8(), value.getNumBytesAsUTF8());
        stream.writeByte (0);
        return *this;
    }
    // The wrapper is preceded by its int32 size, which the reader checks against the bytes left
    // before isXmlWrapper checks the wrapper itself.
    PayloadWriter& xmlBlock (const juce::XmlElement& element)
    {
        const auto wrapper = BinaryXml::encode (element);
        stream.writeInt ((int) wrapper.getSize());
        stream.write (wrapper.getData(), wrapper.getSize());
        return *this;
    }

    juce::MemoryBlock finish() { return stream.getMemoryBlock(); }

private:
    juce::MemoryOutputStream stream;
};

// Same layout as MemoryOutputStream::writeInt, so fixed-buffer payloads match the stream-built
// ones byte for byte.
void putInt (juce::uint8* destination, juce::int32 value)
{
    const auto le = juce::ByteOrder::swapIfBigEndian ((juce::uint32) value);
    std::memcpy (destination, &le, 4);
}

// Reads the fields of one payload straight from its bytes and never past its end: a field that is
// not all there makes the reader fail, and every later read fails too.
class PayloadReader
{
public:
    PayloadReader (const void* data, size_t size) : bytes (static_cast<const juce::uint8*> (data)), length (size) {}

    size_t remaining() const { return length - position; }
    bool ok() const { return ! failed; }
    bool atEnd() const { return ! failed && position == length; }

    // On failure this returns 0 and every later read fails too, so callers may read all fields and
    // test ok or atEnd once at the end.
    int int32()
    {
        if (failed || remaining() < 4)
            return fail(), 0;
        // Four bytes above the int range come out negative, e.g. all-ones bytes give -1, which the
        // range checks then reject.
        const auto value = (int) juce::ByteOrder::littleEndianInt (bytes + position);
        position += 4;
        return value;
    }

    float float32()
    {
        // The raw bits go through int32, so a short payload yields 0.0f and marks the reader
        // failed.
        const auto bits = (juce::uint32) int32();
        float value;
        std::memcpy (&value, &bits, 4);
        return value;
    }

    double float64()
    {
        if (failed || remaining() < 8)
            return fail(), 0.0;
        const auto bits = juce::ByteOrder::littleEndianInt64 (bytes + position);
        position += 8;
        double value;
        std::memcpy (&value, &bits, 8);
        return value;
    }

    // UTF-8 up to its NUL; a text without its NUL or that is not UTF-8 fails.
    bool text (juce::String& value)
    {
        if (failed)
            return false;
        const auto* start = reinterpret_cast<const char*> (bytes + position);
        // The search is bounded by remaining(), so it never reads past the payload; with nothing
        // left it finds no NUL and fails.
        const auto* nul = static_cast<const char*> (std::memchr (start, 0, remaining()));
        if (nul == nullptr)
            return fail(), false;
        const auto count = (size_t) (nul - start);
        position += count + 1;

        // The int limit is there because isValidString and fromUTF8 take an int count.
        if (count > (size_t) std::numeric_limits<int>::max() || ! juce::CharPointer_UTF8::isValidString (start, (int) count))
            return fail(), false;
        value = juce::String::fromUTF8 (start, (int) count);
        return true;
    }

    // A block preceded by its size, the size checked against what is left.
    bool sizedBlock (juce::MemoryBlock& value) { return block (int32(), value); }

    bool block (int size, juce::MemoryBlock& value)
    {
        // The negative check comes first, so the size_t cast only ever sees a non-negative size.
        if (failed || size < 0 || (size_t) size > remaining())
            return fail(), false;
        value = juce::MemoryBlock (bytes + position, (size_t) size);
        position += (size_t) size;
        return true;
    }

private:
    // Moving position to the end makes remaining() zero, so no later read can succeed, and atEnd
    // stays false.
    void fail()
    {
        failed = true;
        position = length;
    }

    const juce::uint8* bytes;
    size_t length;
    size_t position = 0;
    bool failed = false;
};

// The frame of a binary XML wrapper: magic, a length that counts exactly the text, the NUL. The
// text itself is parsed by whoever applies it.
bool isXmlWrapper (const juce::MemoryBlock& block)
{
    // The smallest wrapper is the header plus the NUL. The length field must count only the text;
    // for example, a 5-byte text gives headerSize + 6 bytes in all.
    const auto size = block.getSize();
    if (size < BinaryXml::headerSize + 1)
        return false;
    const auto* b = static_cast<const juce::uint8*> (block.getData());
    return juce::ByteOrder::littleEndianInt (b) == BinaryXml::magic
           && (size_t) juce::ByteOrder::littleEndianInt (b + 4) == size - BinaryXml::headerSize - 1
           && b[size - 1] == 0;
}

bool isSlot (int index) { return index >= 0 && index < Limits::numSlots; }
// -1 is "unset" in every field of a mapping row.
bool isUnsetOr (int value, int low, int high) { return value == -1 || (value >= low && value <= high); }
} // namespace

//==============================================================================
juce::MemoryBlock KorvelProtocol::encodeFullState (const juce::XmlElement& element)
{
    return PayloadWriter (fullState).xmlBlock (element).finish();
}

juce::MemoryBlock KorvelProtocol::encodeGlobalParameter (const juce::String& parameterID, float plainValue)
{
    return PayloadWriter (globalParameter).text (parameterID).float32 (plainValue).finish();
}

juce::MemoryBlock KorvelProtocol::encodeModuleParameter (int slot, int parameterIndex, float normalisedValue, double sendTimeMs)
{
    return PayloadWriter (moduleParameter).int32 (slot).int32 (parameterIndex).float32 (normalisedValue).float64 (sendTimeMs).finish();
}

juce::MemoryBlock KorvelProtocol::encodeMoveModule (int from, int to)
{
    return PayloadWriter (moveModule).int32 (from).int32 (to).finish();
}

juce::MemoryBlock KorvelProtocol::encodeRemoveModule (int slot)
{
    return PayloadWriter (removeModule).int32 (slot).finish();
}

juce::MemoryBlock KorvelProtocol::encodeInsertModule (int slot, bool replaced, const juce::XmlElement& record)
{
    return PayloadWriter (insertModule).int32 (slot).int32 (replaced ? 1 : 0).xmlBlock (record).finish();
}

juce::MemoryBlock KorvelProtocol::encodeModuleState (int slot, const juce::XmlElement& record)
{
    return PayloadWriter (moduleState).int32 (slot).xmlBlock (record).finish();
}

juce::MemoryBlock KorvelProtocol::encodeListName (const juce::String& name)
{
    return PayloadWriter (listName).text (name).finish();
}

juce::MemoryBlock KorvelProtocol::encodeMacroMapping (int row, int macro, int moduleLetter, int parameterIndex)
{
    return PayloadWriter (macroMapping).int32 (row).int32 (macro).int32 (moduleLetter).int32 (parameterIndex).finish();
}

juce::MemoryBlock KorvelProtocol::encodeUnlinkAll()
{
    return PayloadWriter (unlinkAll).finish();
}

// Size is the type, the identifier, its NUL and the float; for example, "gain" gives 4 + 4 + 1 + 4
// = 13 bytes. When capacity is too small, 0 is returned and nothing is written.
size_t KorvelProtocol::writeGlobalParameter (juce::uint8* destination, size_t capacity, const juce::String& parameterID, float plainValue)
{
    const auto idBytes = parameterID.getNumBytesAsUTF8();
    const auto size = 4 + idBytes + 1 + 4;
    if (size > capacity)
        return 0;

    putInt (destination, globalParameter);
    std::memcpy (destination + 4, parameterID.toRawUTF8(), idBytes);
    destination[4 + idBytes] = 0;
    juce::uint32 bits;
    std::memcpy (&bits, &plainValue, 4);
    // The float's raw bits are stored as an int, the same layout PayloadWriter::float32 produces.
    putInt (destination + 5 + idBytes, (juce::int32) bits);
    return size;
}

size_t KorvelProtocol::writeModuleParameter (juce::uint8* destination, size_t capacity, int slot, int parameterIndex,
                                             float normalisedValue, double sendTimeMs)
{
    // The layout is type, slot, index, value and the 8-byte send time, the size handleMessage
    // requires for this type.
    if (capacity < moduleParameterSize)
        return 0;

    putInt (destination, moduleParameter);
    putInt (destination + 4, slot);
    putInt (destination + 8, parameterIndex);
    juce::uint32 bits;
    std::memcpy (&bits, &normalisedValue, 4);
    putInt (destination + 12, (juce::int32) bits);
    juce::uint64 wide;
    std::memcpy (&wide, &sendTimeMs, 8);
    const auto le = juce::ByteOrder::swapIfBigEndian (wide);
    std::memcpy (destination + 16, &le, 8);
    return moduleParameterSize;
}

// Two messages with the same non-empty key set the same parameter. An empty key means the message
// never supersedes another and is never superseded.
std::string KorvelProtocol::supersedingKey (const void* payload, size_t size)
{
    const auto* bytes = static_cast<const char*> (payload);
    if (payload == nullptr || size < 4)
        return {};

    const auto type = (juce::int32) juce::ByteOrder::littleEndianInt (bytes);
    if (type == moduleParameter)
        return size == moduleParameterSize ? std::string (bytes, 12) : std::string();

    if (type == globalParameter)
    {
        // The identifier's bytes with their NUL, then exactly the value.
        const auto* end = static_cast<const char*> (std::memchr (bytes + 4, 0, size - 4));
        // An empty identifier, or anything other than exactly 4 bytes after the NUL, gives no key,
        // matching what handleMessage would reject. For "gain" the key is 9 bytes: type, text and
        // NUL.
        if (end == nullptr || end == bytes + 4 || (size_t) (end - bytes) + 1 + 4 != size)
            return {};
        return std::string (bytes, (size_t) (end - bytes) + 1);
    }
    return {};
}

//==============================================================================
bool KorvelProtocol::handleMessage (const juce::MemoryBlock& payload, Listener& listener)
{
    return handleMessage (payload.getData(), payload.getSize(), listener);
}

bool KorvelProtocol::handleMessage (const void* payload, size_t size, Listener& listener)
{
    if (payload == nullptr || size == 0)
        return false;

    // A message that is not exactly its layout came from a broken or hostile Leader: acting on
    // part of it, or on a guess, could change the Follower in a way its Leader never did.
    const auto drop = [] (const char* what)
    {
        KORVEL_REJECTED (what);
        return false;
    };

    PayloadReader in (payload, size);
    // The type is read first; every case then reads its own fields from the same reader.
    const auto type = in.int32();
    if (! in.ok())
        return drop ("protocol message shorter than its type");

    switch (type)
    {
        case fullState:
        {
            juce::MemoryBlock state;
            // atEnd also rejects any bytes after the block, not just a short one.
            if (! in.sizedBlock (state) || ! in.atEnd())
                return drop ("FullState: the block does not match the payload");
            if (! isXmlWrapper (state))
                return drop ("FullState: the block is not a binary XML wrapper");
            listener.onFullState (state);
            return true;
        }

        case globalParameter:
        {
            juce::String id;
            // An empty identifier is rejected because it cannot name a parameter.
            if (! in.text (id) || id.isEmpty())
                return drop ("GlobalParameter: no parameter identifier");
            const auto value = in.float32();
            if (! in.atEnd())
                return drop ("GlobalParameter: the payload does not end after the value");
            if (! std::isfinite (value))
                return drop ("GlobalParameter: the value is not finite");
            listener.onGlobalParameter (id, value);
            return true;
        }

        case moduleParameter:
        {
            const auto slot = in.int32();
            const auto index = in.int32();
            const auto value = in.float32();
            // Read only to consume its 8 bytes, so atEnd holds exactly for the 24-byte layout.
            in.float64(); // the Leader's send time: not acted on
            if (! in.atEnd())
                return drop ("ModuleParameter: the payload is not 24 bytes");
            if (! isSlot (slot) || index < 0)
                return drop ("ModuleParameter: slot or parameter index out of range");
            // isfinite is tested first because NaN fails both comparisons and would otherwise pass
            // the range test.
            if (! std::isfinite (value) || value < 0.0f || value > 1.0f)
                return drop ("ModuleParameter: the value is not within 0..1");
            listener.onModuleParameter (slot, index, value);
            return true;
        }

        case moveModule:
        {
            const auto from = in.int32();
            const auto to = in.int32();
            if (! in.atEnd())
                return drop ("MoveModule: the payload is not 12 bytes");
            if (! isSlot (from) || ! isSlot (to) || from == to)
                return drop ("MoveModule: slots out of range or the same");
            listener.onMoveModule (from, to);
            return true;
        }

        case removeModule:
        {
            const auto slot = in.int32();
            if (! in.atEnd())
                return drop ("RemoveModule: the payload is not 8 bytes");
            if (! isSlot (slot))
                return drop ("RemoveModule: slot out of range");
            listener.onRemoveModule (slot);
            return true;
        }

        case insertModule:
        {
            const auto slot = in.int32();
            // Only 1 means replaced; the writer sends 0 or 1.
            const auto replaced = in.int32() == 1;
            juce::MemoryBlock record;
            if (! in.sizedBlock (record) || ! in.atEnd())
                return drop ("InsertModule: the block does not match the payload");
            // The layout is checked before the fields, so a wrong length is reported as such even
            // when the slot is also bad.
            if (! isSlot (slot))
                return drop ("InsertModule: slot out of range");
            if (! isXmlWrapper (record))
                return drop ("InsertModule: the record is not a binary XML wrapper");
            listener.onInsertModule (slot, replaced, record);
            return true;
        }

        case moduleState:
        {
            const auto slot = in.int32();
            juce::MemoryBlock record;
            if (! in.sizedBlock (record) || ! in.atEnd())
                return drop ("ModuleState: the block does not match the payload");
            if (! isSlot (slot))
                return drop ("ModuleState: slot out of range");
            if (! isXmlWrapper (record))
                return drop ("ModuleState: the record is not a binary XML wrapper");
            listener.onModuleState (slot, record);
            return true;
        }

        case listName:
        {
            juce::String name;
            if (! in.text (name) || ! in.atEnd())
                return drop ("ListName: not one UTF-8 text with its NUL");
            listener.onListName (name);
            return true;
        }

        case macroMapping:
        {
            const auto row = in.int32();
            const auto macro = in.int32();
            const auto letter = in.int32();
            const auto parameter = in.int32();
            if (! in.atEnd())
                return drop ("MacroMapping: the payload is not 20 bytes");
            // With unset written as -1, a mapping row is valid with any field cleared; the letter
            // range runs from 'A' to 'A' + numSlots - 1.
            if (row < 0 || row >= Limits::numMappingRows || ! isUnsetOr (macro, 0, Limits::numMacros - 1)
                || ! isUnsetOr (letter, 'A', 'A' + Limits::numSlots - 1) || ! isUnsetOr (parameter, 0, std::numeric_limits<int>::max()))
                return drop ("MacroMapping: a field out of range");
            listener.onMacroMapping (row, macro, letter, parameter);
            return true;
        }

        case unlinkAll:
            // UnlinkAll carries nothing beyond its type.
            if (! in.atEnd())
                return drop ("UnlinkAll: the payload is not 4 bytes");
            listener.onUnlinkAll();
            return true;

        default:
            // Unknown types are dropped rather than skipped, so the caller sees false.
            return drop ("protocol message of an unknown type");
    }
}
} // namespace Net
