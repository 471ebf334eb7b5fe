# Precompiled headers for every C++ target of the project.
#
# Most of the build time goes into parsing the same Qt and standard headers in
# every source file (a file including <QtTest> alone parses all of QtCore). So
# each target family shares one precompiled header: the targets that link the
# same Qt modules (and define nothing of their own) compile with the same
# definitions, and GCC uses a precompiled header only where those match. The
# first target of a family compiles it, the others reuse it.
#
# lanterna_precompile_headers_for_all_targets() runs once at the end of the top
# CMakeLists.txt and covers every target defined anywhere below it, so that new
# libraries, tests and programs get their family's header without an edit of
# their own. A target opts out with the property LANTERNA_NO_PRECOMPILED_HEADERS.
#
# With ccache, set CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# (scripts/test.sh does): otherwise ccache caches no compile that uses one.

# Off by default: measured cold on 2 cores with GCC 12 and -g, the headers save
# about a fifth of the compilers' user time but cost as much again in system
# time reading and writing precompiled files of 140 to 280 MB, so the build
# took no less time. Some test files also made a single compiler process grow
# to the machine's whole memory (24 GB) while using the header.
option(LANTERNA_PRECOMPILED_HEADERS "Share precompiled Qt and standard headers per target family" OFF)

# Headers every family gets: the standard library and the Qt Core classes that
# most sources use.
set(LANTERNA_PCH_CORE
    <algorithm> <functional> <map> <memory> <optional> <utility> <vector>
    <QtCore/QByteArray> <QtCore/QDateTime> <QtCore/QDebug> <QtCore/QDir> <QtCore/QElapsedTimer>
    <QtCore/QFile> <QtCore/QFileInfo> <QtCore/QHash> <QtCore/QList> <QtCore/QLoggingCategory>
    <QtCore/QMap> <QtCore/QMutex> <QtCore/QObject> <QtCore/QPointer> <QtCore/QRegularExpression>
    <QtCore/QSet> <QtCore/QSharedPointer> <QtCore/QString> <QtCore/QStringList> <QtCore/QTimer>
    <QtCore/QUrl> <QtCore/QVariant>)
# Added for the families that link the module named after the list.
set(LANTERNA_PCH_Network
    <QtNetwork/QNetworkAccessManager> <QtNetwork/QNetworkReply> <QtNetwork/QNetworkRequest>
    <QtNetwork/QSslCertificate> <QtNetwork/QSslConfiguration> <QtNetwork/QSslError>)
# Test sources include <QtTest>, which brings all of Qt Core along.
set(LANTERNA_PCH_Test <QtTest/QtTest>)

# The Qt modules that `target` links, directly or through other targets.
function(_lanterna_qt_modules target out)
    set(modules)
    set(seen)
    set(pending ${target})
    while(pending)
        list(POP_FRONT pending current)
        if(current IN_LIST seen)
            continue()
        endif()
        list(APPEND seen ${current})
        if(current MATCHES "^Qt6::([A-Za-z0-9]+)$")
            list(APPEND modules ${CMAKE_MATCH_1})
        endif()
        if(NOT TARGET ${current})
            continue()
        endif()
        get_target_property(aliased ${current} ALIASED_TARGET)
        if(aliased)
            list(APPEND pending ${aliased})
            continue()
        endif()
        # The target's own links, and what its dependencies pass on to their
        # users (their private links and $<LINK_ONLY:...> bring no definitions).
        set(links)
        if(current STREQUAL target)
            get_target_property(direct ${current} LINK_LIBRARIES)
            if(direct)
                list(APPEND links ${direct})
            endif()
        endif()
        get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
        if(interface)
            list(APPEND links ${interface})
        endif()
        foreach(link ${links})
            if(NOT link MATCHES "[$<>]")
                list(APPEND pending ${link})
            endif()
        endforeach()
    endwhile()
    list(REMOVE_DUPLICATES modules)
    list(SORT modules)
    set(${out} ${modules} PARENT_SCOPE)
endfunction()

function(_lanterna_targets_below directory out)
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(children DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    foreach(child ${children})
        _lanterna_targets_below(${child} child_targets)
        list(APPEND targets ${child_targets})
    endforeach()
    set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(lanterna_precompile_headers_for_all_targets)
    if(NOT LANTERNA_PRECOMPILED_HEADERS)
        return()
    endif()
    _lanterna_targets_below(${PROJECT_SOURCE_DIR} targets)
    set(families)
    foreach(target ${targets})
        get_target_property(type ${target} TYPE)
        if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY|STATIC_LIBRARY|OBJECT_LIBRARY)$")
            continue()
        endif()
        get_target_property(opted_out ${target} LANTERNA_NO_PRECOMPILED_HEADERS)
        get_target_property(own_headers ${target} PRECOMPILE_HEADERS)
        get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
        if(opted_out OR own_headers OR reused)
            continue()
        endif()
        get_target_property(sources ${target} SOURCES)
        set(cxx_sources ${sources})
        list(FILTER cxx_sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
        if(NOT cxx_sources)
            continue()
        endif()

        _lanterna_qt_modules(${target} modules)
        if(NOT "Core" IN_LIST modules)
            continue()
        endif()
        # GCC uses a precompiled header only where every macro defined for it
        # is defined alike: a shared library's own <target>_EXPORTS keeps its
        # header to itself, which pays only for a few sources.
        if(type MATCHES "^(SHARED|MODULE)_LIBRARY$")
            list(LENGTH cxx_sources source_count)
            if(source_count LESS 3)
                continue()
            endif()
            set(family ${target})
        else()
            get_target_property(definitions ${target} COMPILE_DEFINITIONS)
            if(NOT definitions)
                set(definitions)
            endif()
            string(JOIN "_" family ${type} ${modules} ${definitions})
            string(MAKE_C_IDENTIFIER "${family}" family)
        endif()

        # Moc's collection file and compiled resources are generated code that
        # is often nearly empty: loading a precompiled header would cost more.
        get_target_property(binary_dir ${target} BINARY_DIR)
        set_source_files_properties(${binary_dir}/${target}_autogen/mocs_compilation.cpp
            TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)

        if(DEFINED _lanterna_pch_host_${family})
            target_precompile_headers(${target} REUSE_FROM ${_lanterna_pch_host_${family}})
        else()
            set(headers ${LANTERNA_PCH_CORE})
            foreach(module ${modules})
                if(DEFINED LANTERNA_PCH_${module})
                    list(APPEND headers ${LANTERNA_PCH_${module}})
                endif()
            endforeach()
            # For C++ only; a ">" inside the expression is written $<ANGLE-R>.
            set(cxx_headers)
            foreach(header ${headers})
                string(REPLACE ">" "$<ANGLE-R>" header "${header}")
                list(APPEND cxx_headers "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
            endforeach()
            target_precompile_headers(${target} PRIVATE ${cxx_headers})
            set(_lanterna_pch_host_${family} ${target})
            list(APPEND families ${family})
        endif()
    endforeach()
    list(LENGTH families count)
    message(STATUS "Precompiled headers: ${count} target families")
endfunction()
