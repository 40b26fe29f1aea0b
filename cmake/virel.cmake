# Helpers shared by every subsystem folder.

# virel_library(NAME sources...): one static library per subsystem folder, named virel_<folder>,
# linked to virel_base so that every folder can include "base/log.h".
# The include root is engine/, so code includes "rack/graph.h", "net/json.h" and so on.
function(virel_library name)
    add_library(virel_${name} STATIC ${ARGN})
    target_include_directories(virel_${name} PUBLIC ${CMAKE_SOURCE_DIR}/engine)
    set_property(GLOBAL APPEND PROPERTY VIREL_LIBRARIES virel_${name})
    # engine/base (the non-blocking log writer) is under every other folder.
    if(NOT name STREQUAL "base")
        target_link_libraries(virel_${name} PUBLIC virel_base)
    endif()
endfunction()

# The binary's place decides where the install-root rule finds presets/ and engine/atlas/.
# The main build (build/) writes it into the checkout at engine/host/virel-engine; any other
# build folder (sanitizer builds, a helper's scratch build) writes it to <build>/engine/host and
# links presets/ and engine/atlas/ beside it, so each build runs against the checkout's data
# without overwriting the main binary.
if(CMAKE_BINARY_DIR STREQUAL "${CMAKE_SOURCE_DIR}/build")
    set(VIREL_BIN_DIR ${CMAKE_SOURCE_DIR}/engine/host)
else()
    set(VIREL_BIN_DIR ${CMAKE_BINARY_DIR}/engine/host)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/engine)
    if(NOT EXISTS ${CMAKE_BINARY_DIR}/presets)
        file(CREATE_LINK ${CMAKE_SOURCE_DIR}/presets ${CMAKE_BINARY_DIR}/presets SYMBOLIC)
    endif()
    if(NOT EXISTS ${CMAKE_BINARY_DIR}/engine/atlas)
        file(CREATE_LINK ${CMAKE_SOURCE_DIR}/engine/atlas ${CMAKE_BINARY_DIR}/engine/atlas SYMBOLIC)
    endif()
    if(NOT EXISTS ${CMAKE_BINARY_DIR}/engine/kernels)
        file(CREATE_LINK ${CMAKE_SOURCE_DIR}/engine/kernels ${CMAKE_BINARY_DIR}/engine/kernels SYMBOLIC)
    endif()
endif()

# virel_test(NAME sources... [LIBS libs...] [LABELS labels...]): a GoogleTest binary run by CTest.
find_package(GTest QUIET)
function(virel_test name)
    cmake_parse_arguments(T "" "TIMEOUT" "LIBS;LABELS" ${ARGN})
    # Several people write tests in one tree at once: a test whose sources are not there yet
    # is left out with a warning instead of breaking everybody's configure.
    foreach(src IN LISTS T_UNPARSED_ARGUMENTS)
        if(NOT IS_ABSOLUTE ${src})
            set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
        endif()
        if(NOT EXISTS ${src})
            message(WARNING "test ${name} left out: ${src} is missing")
            return()
        endif()
    endforeach()
    add_executable(${name} ${T_UNPARSED_ARGUMENTS})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/engine ${CMAKE_SOURCE_DIR}/tests)
    target_compile_definitions(${name} PRIVATE
        VIREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        VIREL_ENGINE_BIN="${VIREL_BIN_DIR}/virel-engine")
    add_test(NAME ${name} COMMAND ${name})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    # The GL driver is not built with the sanitizers; its own threads and caches are reported
    # unless suppressed (the files name only driver modules).
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/sanitizers/tsan.supp halt_on_error=1;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/sanitizers/lsan.supp print_suppressions=0")
    if(T_LABELS)
        set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
    endif()
endfunction()
