// Reports on the debug output, with file and line, in every build; execution goes on. Two kinds,
// so that a report says whose fault it is: our own broken invariants, and outside input that
// was refused or could not be used (a network message, a saved state, a file of the data folder,
// a file that is missing).
#pragma once

#include <atomic>

namespace Invariant
{
/** Any thread. Writes "Invariant failed: <what> (<file>:<line>)" to the debug output. */
void report (const char* what, const char* file, int line);

/** Any thread. How many failures were reported in this process (tests read it). */
int reportCount();
} // namespace Invariant

namespace Rejected
{
/** Any thread. Writes "Rejected: <what> (<file>:<line>)" to the debug output. */
void report (const char* what, const char* file, int line);

/** Any thread. How many were reported in this process (tests read it). */
int reportCount();
} // namespace Rejected

#define KORVEL_INVARIANT(condition)                                \
    do                                                             \
    {                                                              \
        if (! (condition))                                         \
            ::Invariant::report (#condition, __FILE__, __LINE__);  \
    } while (false)

#define KORVEL_INVARIANT_FAILED(what) ::Invariant::report ((what), __FILE__, __LINE__)

#define KORVEL_REJECTED(what) ::Rejected::report ((what), __FILE__, __LINE__)
