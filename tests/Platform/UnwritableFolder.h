// A data folder that a child process cannot write, made the ways a user meets one: a read-only
// mount of it (seen only by the child, in a mount namespace of its own), the folder of another
// user (the child runs as "nobody"), or a full disk (a tiny file system mounted over it for the
// child). Each needs what the machine may not allow; the test is then skipped with the reason.
#pragma once

#include <juce_core/juce_core.h>

namespace KorvelTest
{
enum class Unwritable
{
    readOnlyMount,
    otherUsersFolder,
    fullDisk
};

const char* nameOf (Unwritable how);

/** The words the system's reason holds for that way ("is read-only", ...). */
juce::String reasonOf (Unwritable how);

/** The argument list that runs arguments (a program's path first) with its standard output and
    error into output, seeing folder unwritable that way; empty, with whyNot, when this machine
    cannot (no mount namespaces, not root, no user "nobody"). For another user's folder the
    folder and the folders above it are made readable to all (their files stay as they are). */
juce::StringArray runUnwritable (Unwritable how, const juce::File& folder, const juce::StringArray& arguments,
                                 const juce::File& output, juce::String& whyNot);
} // namespace KorvelTest
