#include "Net/KorvelProtocol.h"

#include "Platform/BinaryXml.h"
#include "Platform/Invariant.h"

namespace Net
{
namespace
{
// Builds a payload field by field, little-endian.
class PayloadWriter
{
public:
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
    PayloadWriter& text (const juce::String& value)
    {
        stream.write (value.toRawUTF8(), value.getNumBytesAsUTF8());
        stream.writeByte (0);
        return *this;
    }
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

void putInt (juce::uint8* destination, juce::int32 value)
{
    const auto le = juce::ByteOrder::swapIfBigEndian ((juce::uint32) value);
    std::memcpy (destination, &le, 4);
}

// Reads fields with the framework stream's rules (a missing int is 0), straight from the payload.
class PayloadReader
{
public:
    PayloadReader (const void* data, size_t size) : bytes (static_cast<const juce::uint8*> (data)), length (size) {}

    size_t remaining() const { return length - position; }

    int int32()
    {
        if (remaining() < 4)
        {
            position = length;
            return 0;
        }
        const auto value = (int) juce::ByteOrder::littleEndianInt (bytes + position);
        position += 4;
        return value;
    }

    float float32()
    {
        const auto bits = (juce::uint32) int32();
        float value;
        std::memcpy (&value, &bits, 4);
        return value;
    }

    double float64()
    {
        if (remaining() < 8)
        {
            position = length;
            return 0.0;
        }
        const auto bits = juce::ByteOrder::littleEndianInt64 (bytes + position);
        position += 8;
        double value;
        std::memcpy (&value, &bits, 8);
        return value;
    }

    // UTF-8 up to a NUL or the end of the payload; false when the bytes are not UTF-8.
    bool text (juce::String& value)
    {
        const auto* start = reinterpret_cast<const char*> (bytes + position);
        const auto* nul = static_cast<const char*> (std::memchr (start, 0, remaining()));
        const auto count = nul != nullptr ? (size_t) (nul - start) : remaining();
        position += count + (nul != nullptr ? 1 : 0);

        if (count > (size_t) std::numeric_limits<int>::max() || ! juce::CharPointer_UTF8::isValidString (start, (int) count))
            return false;
        value = juce::String::fromUTF8 (start, (int) count);
        return true;
    }

    // A block of `size` bytes, only after the size was checked against what is left.
    bool block (int size, juce::MemoryBlock& value)
    {
        if (size < 0 || (size_t) size > remaining())
            return false;
        value = juce::MemoryBlock (bytes + position, (size_t) size);
        position += (size_t) size;
        return true;
    }

private:
    const juce::uint8* bytes;
    size_t length;
    size_t position = 0;
};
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
    putInt (destination + 5 + idBytes, (juce::int32) bits);
    return size;
}

size_t KorvelProtocol::writeModuleParameter (juce::uint8* destination, size_t capacity, int slot, int parameterIndex,
                                             float normalisedValue, double sendTimeMs)
{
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

//==============================================================================
bool KorvelProtocol::handleMessage (const juce::MemoryBlock& payload, Listener& listener)
{
    return handleMessage (payload.getData(), payload.getSize(), listener);
}

bool KorvelProtocol::handleMessage (const void* payload, size_t size, Listener& listener)
{
    if (payload == nullptr || size == 0)
        return false;

    PayloadReader in (payload, size);
    const auto type = in.int32();

    switch (type)
    {
        case fullState:
        {
            juce::MemoryBlock state;
            if (! in.block (in.int32(), state))
                break;
            listener.onFullState (state);
            return true;
        }

        case globalParameter:
        {
            juce::String id;
            if (! in.text (id) || id.isEmpty())
                break;
            const auto value = in.float32();
            listener.onGlobalParameter (id, value);
            return true;
        }

        case moduleParameter:
        {
            const auto slot = in.int32();
            const auto index = in.int32();
            const auto value = in.float32();
            in.float64(); // the Leader's send time: not acted on
            listener.onModuleParameter (slot, index, value);
            return true;
        }

        case moveModule:
        {
            const auto from = in.int32();
            const auto to = in.int32();
            if (from == to)
                break;
            listener.onMoveModule (from, to);
            return true;
        }

        case removeModule:
            listener.onRemoveModule (in.int32());
            return true;

        case insertModule:
        {
            const auto slot = in.int32();
            const auto replaced = in.int32() == 1;
            juce::MemoryBlock record;
            if (! in.block (in.int32(), record))
                break;
            listener.onInsertModule (slot, replaced, record);
            return true;
        }

        case moduleState:
        {
            const auto slot = in.int32();
            juce::MemoryBlock record;
            if (! in.block (in.int32(), record))
                break;
            listener.onModuleState (slot, record);
            return true;
        }

        case listName:
        {
            juce::String name;
            if (! in.text (name))
                break;
            listener.onListName (name);
            return true;
        }

        case macroMapping:
        {
            const auto row = in.int32();
            const auto macro = in.int32();
            const auto letter = in.int32();
            const auto parameter = in.int32();
            listener.onMacroMapping (row, macro, letter, parameter);
            return true;
        }

        case unlinkAll:
            listener.onUnlinkAll();
            return true;

        default:
            KORVEL_INVARIANT_FAILED ("protocol message of an unknown type");
            return false;
    }

    KORVEL_INVARIANT_FAILED ("malformed protocol message dropped");
    return false;
}
} // namespace Net
