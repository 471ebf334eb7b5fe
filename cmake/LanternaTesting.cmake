# lanterna_add_test(<name> SOURCES ... [LIBRARIES ...] [LABELS ...] [ENVIRONMENT ...])
#
# Builds one QtTest executable and registers it with CTest. Paths reach the test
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
    cmake_parse_arguments(TEST "" "" "SOURCES;LIBRARIES;LABELS;ENVIRONMENT" ${ARGN})
    add_executable(${name} ${TEST_SOURCES})
    target_link_libraries(${name} PRIVATE Qt6::Test ${TEST_LIBRARIES})
    lanterna_warnings(${name})
    add_test(NAME ${name} COMMAND ${name})
    set(environment
        "QT_QPA_PLATFORM=offscreen"
        "LANTERNA_TEST_SOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}"
        "LANTERNA_TEST_BINARY_DIR=${CMAKE_CURRENT_BINARY_DIR}"
        ${TEST_ENVIRONMENT})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${environment}" TIMEOUT 300)
    if(TEST_LABELS)
        set_tests_properties(${name} PROPERTIES LABELS "${TEST_LABELS}")
        # Tests that share the one keyring of the session run one at a time.
        if("keychain" IN_LIST TEST_LABELS)
            set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
        endif()
    endif()
endfunction()

