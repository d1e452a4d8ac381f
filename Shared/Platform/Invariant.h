// Internal invariant failures: reported with file and line on the debug output in every build;
// execution goes on.
#pragma once

#include <atomic>

namespace Invariant
{
/** Any thread. Writes "Invariant failed: <what> (<file>:<line>)" to the debug output. */
void report (const char* what, const char* file, int line);

/** Any thread. How many failures were reported in this process (tests read it). */
int reportCount();
} // namespace Invariant

#define KORVEL_INVARIANT(condition)                                \
    do                                                             \
    {                                                              \
        if (! (condition))                                         \
            ::Invariant::report (#condition, __FILE__, __LINE__);  \
    } while (false)

#define KORVEL_INVARIANT_FAILED(what) ::Invariant::report ((what), __FILE__, __LINE__)
