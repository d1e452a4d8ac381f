// The registry of Leaders shared by every instance on the machine.
#pragma once

#include <juce_core/juce_core.h>

namespace Net
{
class Broadcast
{
public:
    static constexpr int noGroup = -1;
    static constexpr int numGroups = 15;

    struct Entry
    {
        int id = noGroup;
        juce::String name;
        int port = 0;

        bool isValid() const { return id != noGroup && name.isNotEmpty() && port >= 1; }
    };

    /** A group id from outside (a saved state): 1..15 stay, anything else is no group. */
    static int sanitiseGroup (int group) { return group >= 1 && group <= numGroups ? group : noGroup; }
};
} // namespace Net
