# Warnings for our own targets only; third-party headers come in as system includes.
# With LANTERNA_WARNINGS_AS_ERRORS (CI's builds turn it on) a warning fails the build.
function(lanterna_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    if(LANTERNA_WARNINGS_AS_ERRORS)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# Gives every compiled target defined below `directory` the project's warnings,
# also those whose folder forgot to ask for them, so that no source of ours
# builds unchecked. Runs once, after every target is defined.
function(lanterna_warnings_for_all_targets directory)
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
        get_target_property(type ${target} TYPE)
        if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY|STATIC_LIBRARY|OBJECT_LIBRARY)$")
            lanterna_warnings(${target})
        endif()
    endforeach()
    get_property(children DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    foreach(child ${children})
        lanterna_warnings_for_all_targets(${child})
    endforeach()
endfunction()

# Adds every sub-folder of the calling folder that has a CMakeLists.txt, so that
# new test and benchmark folders need no edit of a shared file. Folders named
# after EXCLUDE are left out (the caller adds them itself, for example first).
function(lanterna_add_subdirectories)
    cmake_parse_arguments(ADD "" "" "EXCLUDE" ${ARGN})
    file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
    list(SORT children)
    foreach(child ${children})
        if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt AND NOT child IN_LIST ADD_EXCLUDE)
            add_subdirectory(${child})
        endif()
    endforeach()
endfunction()
