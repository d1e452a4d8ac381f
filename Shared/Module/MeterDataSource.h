// What the editor's meters read from a slot's level meter.
#pragma once

class MeterDataSource
{
public:
    virtual ~MeterDataSource() = default;

    /** Any thread (the editor polls it on the message thread): the peak level, 0 at -96 dB to 1 at 0 dB. */
    virtual float getLevel() const = 0;
    /** Any thread (the editor polls it on the message thread): output minus input level in dB,
        positive when the slot makes the signal louder. */
    virtual float getLevelChange() const = 0;
};
