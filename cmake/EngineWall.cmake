# Fails when a file under KORVEL_ROOT's engine folders (KORVEL_FOLDERS, comma-separated) includes
# a JUCE GUI module or a header of GUI/ directly; writes KORVEL_STAMP when none does.
#   cmake -DKORVEL_ROOT=<Shared> -DKORVEL_FOLDERS=Module,Net -DKORVEL_STAMP=<file> -P EngineWall.cmake
string(REPLACE "," ";" folders "${KORVEL_FOLDERS}")
set(forbidden "^(juce_gui_basics|juce_gui_extra)/|(^|/)GUI/")

set(violations "")
foreach(folder IN LISTS folders)
    file(GLOB_RECURSE files "${KORVEL_ROOT}/${folder}/*.h" "${KORVEL_ROOT}/${folder}/*.hpp" "${KORVEL_ROOT}/${folder}/*.cpp")
    list(SORT files)
    foreach(path IN LISTS files)
        file(STRINGS "${path}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
        foreach(line IN LISTS includes)
            string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*$" "\\1" header "${line}")
            if(header MATCHES "${forbidden}")
                file(RELATIVE_PATH shown "${KORVEL_ROOT}" "${path}")
                string(APPEND violations "  ${shown} includes ${header}\n")
            endif()
        endforeach()
    endforeach()
endforeach()

if(violations)
    message(FATAL_ERROR "The engine must not include GUI code; the editors' side (GUI/) provides what it needs through interfaces:\n${violations}")
endif()
if(KORVEL_STAMP)
    file(TOUCH "${KORVEL_STAMP}")
endif()
