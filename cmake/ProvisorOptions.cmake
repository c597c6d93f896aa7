# Common compile settings for every target of the project.
add_compile_options(-Wall -Wextra)

if(PROVISOR_SANITIZE)
    string(REPLACE ";" "," _san "${PROVISOR_SANITIZE}")
    add_compile_options(-fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${_san})
endif()

# provisor_add_library(name SOURCES ... DEPS ...): one static library per folder.
function(provisor_add_library name)
    cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# provisor_add_test(name SOURCES ... DEPS ... [ENV k=v;...] [LABELS threads]): one GoogleTest
# executable, its tests registered with CTest one by one. Label tests that run several
# threads "threads": CI runs those again under ThreadSanitizer.
function(provisor_add_test name)
    cmake_parse_arguments(A "" "" "SOURCES;DEPS;ENV;LABELS" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    # One label per test executable: "threads" when listed, else "unit" (a list value would
    # be split into property names on its way through gtest_discover_tests).
    set(props LABELS unit)
    if("threads" IN_LIST A_LABELS)
        set(props LABELS threads)
    endif()
    if(A_ENV)
        list(APPEND props ENVIRONMENT "${A_ENV}")
    endif()
    if(CMAKE_CROSSCOMPILING)
        # Under an emulator (Wine) each start costs seconds: one CTest test per executable.
        add_test(NAME ${name} COMMAND ${name})
        set_tests_properties(${name} PROPERTIES ${props})
    else()
        gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
            PROPERTIES ${props})
    endif()
endfunction()

find_package(Threads REQUIRED)

# A fuzzing build instruments every library for coverage; the fuzz targets add the
# libFuzzer driver themselves.
if(PROVISOR_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
