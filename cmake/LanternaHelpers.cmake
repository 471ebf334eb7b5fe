# Warnings for our own targets only; third-party headers come in as system includes.
function(lanterna_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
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
