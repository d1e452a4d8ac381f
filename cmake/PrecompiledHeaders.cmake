# korvel_precompile_headers(<target> <header>...): the target's files read those headers once,
# precompiled. A file that configures a header before including it (JUCE's X11 declarations,
# JUCE_GUI_BASICS_INCLUDE_XHEADERS) cannot take them first: it is compiled as it stands. The
# files are read when CMake configures: a file that starts to configure one needs a new run.
function(korvel_precompile_headers target)
    target_precompile_headers(${target} PRIVATE ${ARGN})
    get_target_property(sources ${target} SOURCES)
    get_target_property(folder ${target} SOURCE_DIR)
    foreach(source IN LISTS sources)
        if(NOT source MATCHES "\\.(cpp|cc|cxx)$")
            continue()
        endif()
        if(NOT IS_ABSOLUTE "${source}")
            set(source "${folder}/${source}")
        endif()
        if(EXISTS "${source}")
            file(STRINGS "${source}" configures REGEX "^[ \t]*#[ \t]*define[ \t]+JUCE_")
            if(configures)
                set_source_files_properties("${source}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
            endif()
        endif()
    endforeach()
endfunction()
