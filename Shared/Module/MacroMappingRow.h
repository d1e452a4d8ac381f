// One row of the macro table: which macro moves which parameter of which module.
#pragma once

#include "Module/Limits.h"

#include <juce_core/juce_core.h>

#include <array>

struct MacroMappingRow
{
    juce::int32 globalParameter = -1; // macro 0..9 ("Param1".."Param10"), -1 unset
    juce::int32 pluginInstance = -1;  // the module's letter as a character code ('A' 65 .. 'J' 74), -1 unset
    juce::int32 pluginParameter = -1; // index in the hosted plug-in's getParameters(), -1 unset

    /** A module's letter code: what a row's plug-in box holds when it names a module (its "-"
        entry gives a code that names none). */
    static bool isModuleLetter (int code) { return code >= 'A' && code < 'A' + Limits::numSlots; }

    /** A row that moves something: its macro, a module's letter and a parameter are all set. */
    bool isActive() const
    {
        return isModuleLetter (pluginInstance) && pluginParameter >= 0 && juce::isPositiveAndBelow (globalParameter, Limits::numMacros);
    }
    bool operator== (const MacroMappingRow& other) const
    {
        return globalParameter == other.globalParameter && pluginInstance == other.pluginInstance && pluginParameter == other.pluginParameter;
    }
    bool operator!= (const MacroMappingRow& other) const { return ! operator== (other); }
};

using MacroMappingTable = std::array<MacroMappingRow, Limits::numMappingRows>;
