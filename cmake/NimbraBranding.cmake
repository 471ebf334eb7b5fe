# Branding and installed data of libNimbrasync, included from src/CMakeLists.txt
# once the Nimbrasync target exists.
#
# The OAuth2 client identity and the product's addresses are build-time
# settings: a release build passes the registered values with -D. They reach
# the code through a header generated in the build tree, never through
# compile definitions, so that no absolute path or secret shows up on a
# compiler command line.

set(NIMBRA_OAUTH_CLIENT_ID "NimbraDesktopDevelopmentClientIdentifierReplaceForReleaseBuilds0"
    CACHE STRING "OAuth2 client identifier registered for the product (ASCII letters and digits)")
set(NIMBRA_OAUTH_CLIENT_SECRET "NimbraDesktopDevelopmentClientSecretReplaceItForReleaseBuilds000"
    CACHE STRING "OAuth2 client secret registered for the product (ASCII letters and digits)")
mark_as_advanced(NIMBRA_OAUTH_CLIENT_SECRET)

# A pre-release suffix ("daily", "nightly", "alpha", "rc", "beta"...) makes
# "beta" the default update channel.
set(NIMBRA_VERSION_SUFFIX "" CACHE STRING "Version suffix of this build, empty for a release")

# The defaults are under the reserved ".invalid" domain: a build made without
# the real addresses can never reach a host that nobody here controls.
set(NIMBRA_FAMILY_HELP_URL "https://doc.lanterna.invalid/" CACHE STRING "Documentation site of the server family (ends in /)")
set(NIMBRA_FAMILY_UPDATE_URL "https://updates.lanterna.invalid/" CACHE STRING "Update server of the server family (ends in /)")
set(NIMBRA_MAKER_HELP_URL "https://support.corvane.invalid/" CACHE STRING "The maker's support site")
set(NIMBRA_MAKER_SERVER_URL "https://drive.corvane.invalid" CACHE STRING "The maker's fixed server address")
set(NIMBRA_MAKER_UPDATE_URL "https://updates.corvane.invalid/client/" CACHE STRING "The maker's update-check address")
set(NIMBRA_MAKER_DEBUG_REPORTER_URL "https://logs.corvane.invalid/upload" CACHE STRING "The maker's address for log reports")

# The values land inside C string literals: refuse anything that could end one.
foreach(name NIMBRA_OAUTH_CLIENT_ID NIMBRA_OAUTH_CLIENT_SECRET)
    if(NOT "${${name}}" MATCHES "^[A-Za-z0-9]*$")
        message(FATAL_ERROR "${name} may hold ASCII letters and digits only")
    endif()
    string(LENGTH "${${name}}" length)
    if(NOT length EQUAL 64)
        message(WARNING "${name} is expected to be 64 characters long")
    endif()
endforeach()
foreach(name NIMBRA_VERSION_SUFFIX NIMBRA_FAMILY_HELP_URL NIMBRA_FAMILY_UPDATE_URL NIMBRA_MAKER_HELP_URL NIMBRA_MAKER_SERVER_URL
        NIMBRA_MAKER_UPDATE_URL NIMBRA_MAKER_DEBUG_REPORTER_URL)
    if("${${name}}" MATCHES "[\"\\\\\n]")
        message(FATAL_ERROR "${name} must not contain quotes, backslashes or line breaks")
    endif()
endforeach()

configure_file(${PROJECT_SOURCE_DIR}/cmake/nimbrabranding.h.in
    ${CMAKE_CURRENT_BINARY_DIR}/generated/nimbrabranding.h @ONLY)
target_include_directories(Nimbrasync PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)

# The theme's vector icons, compiled into the library.
set_target_properties(Nimbrasync PROPERTIES AUTORCC ON)
target_sources(Nimbrasync PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/libsync/resources/theme.qrc)

# The system exclusion list is looked up next to the program, in
# "../Resources/"; programs are built into bin/, so the list goes to
# Resources/ beside it, and the same relative layout is installed.
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/libsync/resources/sync-exclude.lst
    ${CMAKE_BINARY_DIR}/Resources/sync-exclude.lst COPYONLY)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/libsync/resources/sync-exclude.lst DESTINATION Resources)
