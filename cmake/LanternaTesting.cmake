# lanterna_add_test(<name> SOURCES ... [LIBRARIES ...] [LABELS ...] [ENVIRONMENT ...] [SHARDS n])
#
# Builds one QtTest executable and registers it with CTest. With SHARDS n, a long
# program is registered as n entries, <name>_1of<n> ... , that run side by side,
# each running the cases that test/support/testshard.h gives it. Paths reach the test
# through its environment, never through compile definitions, so that ccache
# hits across clones in different folders.
#   LANTERNA_TEST_SOURCE_DIR  the folder of the test's CMakeLists.txt (test data)
#   LANTERNA_TEST_BINARY_DIR  the matching build folder
# Qt's test library hands every target that links it its build and source
# folders as definitions, for QFINDTESTDATA, which nothing here uses. Absolute
# paths on a compile line keep ccache from sharing results between clones in
# different folders, and with them the tests' precompiled headers.
get_target_property(_lanterna_qttest_definitions Qt6::Test INTERFACE_COMPILE_DEFINITIONS)
list(FILTER _lanterna_qttest_definitions EXCLUDE REGEX "^QT_TESTCASE_(BUILD|SOURCE)DIR=")
set_target_properties(Qt6::Test PROPERTIES INTERFACE_COMPILE_DEFINITIONS "${_lanterna_qttest_definitions}")

function(lanterna_add_test name)
    cmake_parse_arguments(TEST "" "SHARDS" "SOURCES;LIBRARIES;LABELS;ENVIRONMENT" ${ARGN})
    add_executable(${name} ${TEST_SOURCES})
    target_link_libraries(${name} PRIVATE Qt6::Test ${TEST_LIBRARIES})
    lanterna_warnings(${name})
    set(environment
        "QT_QPA_PLATFORM=offscreen"
        "LANTERNA_TEST_SOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}"
        "LANTERNA_TEST_BINARY_DIR=${CMAKE_CURRENT_BINARY_DIR}"
        ${TEST_ENVIRONMENT})
    set(test_names)
    if(TEST_SHARDS)
        foreach(index RANGE 1 ${TEST_SHARDS})
            set(test_name ${name}_${index}of${TEST_SHARDS})
            add_test(NAME ${test_name} COMMAND ${name})
            set_tests_properties(${test_name} PROPERTIES ENVIRONMENT "${environment};LANTERNA_TEST_SHARD=${index}/${TEST_SHARDS}")
            list(APPEND test_names ${test_name})
        endforeach()
    else()
        add_test(NAME ${name} COMMAND ${name})
        set_tests_properties(${name} PROPERTIES ENVIRONMENT "${environment}")
        set(test_names ${name})
    endif()
    set_tests_properties(${test_names} PROPERTIES TIMEOUT 300)
    if(TEST_LABELS)
        set_tests_properties(${test_names} PROPERTIES LABELS "${TEST_LABELS}")
        # Tests that share the one keyring of the session run one at a time.
        if("keychain" IN_LIST TEST_LABELS)
            set_tests_properties(${test_names} PROPERTIES RUN_SERIAL TRUE)
        endif()
    endif()
endfunction()

