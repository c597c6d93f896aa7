# The Windows build (MinGW-w64, see cmake/mingw-w64-x86_64.cmake): settings every target
# shares, and the few third-party pieces that come as headers or sources on the build
# machine rather than as MinGW-w64 packages.

# Windows 7 API level and up; the wide (W) Win32 calls are named explicitly in our code.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 NOMINMAX WIN32_LEAN_AND_MEAN)
# One self-contained executable per program: the C and C++ runtimes and winpthreads are
# linked in, so the install is the two programs and the data directory.
add_link_options(-static -static-libgcc -static-libstdc++)

# Header-only libraries: Debian installs them for the build machine; only their own
# folders are exposed, never the build machine's /usr/include.
set(PROVISOR_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${PROVISOR_HOST_HEADERS})
foreach(dir nlohmann CLI)
    if(NOT EXISTS /usr/include/${dir})
        message(FATAL_ERROR "/usr/include/${dir} is missing (scripts/deps.sh installs it)")
    endif()
    file(CREATE_LINK /usr/include/${dir} ${PROVISOR_HOST_HEADERS}/${dir} SYMBOLIC)
endforeach()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${PROVISOR_HOST_HEADERS}
    INTERFACE_INCLUDE_DIRECTORIES ${PROVISOR_HOST_HEADERS})
add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)
set_target_properties(CLI11::CLI11 PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${PROVISOR_HOST_HEADERS})
set(nlohmann_json_FOUND TRUE)
set(CLI11_FOUND TRUE)

# find_package() in the folders finds these through small config files that name the
# targets above (the build machine's own config files point at its own libraries).
set(PROVISOR_HOST_PACKAGES ${CMAKE_BINARY_DIR}/host-packages)
file(WRITE ${PROVISOR_HOST_PACKAGES}/nlohmann_json/nlohmann_jsonConfig.cmake
    "# defined by cmake/Windows.cmake\n")
file(WRITE ${PROVISOR_HOST_PACKAGES}/CLI11/CLI11Config.cmake "# defined by cmake/Windows.cmake\n")
set(nlohmann_json_DIR ${PROVISOR_HOST_PACKAGES}/nlohmann_json CACHE PATH "" FORCE)
set(CLI11_DIR ${PROVISOR_HOST_PACKAGES}/CLI11 CACHE PATH "" FORCE)

# GoogleTest, built for Windows from Debian's source package.
if(PROVISOR_TESTS)
    set(PROVISOR_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
    add_subdirectory(${PROVISOR_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    foreach(lib gtest gtest_main gmock gmock_main)
        # Its own warnings are not ours to fix.
        target_compile_options(${lib} PRIVATE -w)
    endforeach()
    file(WRITE ${PROVISOR_HOST_PACKAGES}/GTest/GTestConfig.cmake "# defined by cmake/Windows.cmake\n")
    set(GTest_DIR ${PROVISOR_HOST_PACKAGES}/GTest CACHE PATH "" FORCE)
endif()

# The POSIX calls the shared code makes: declared ahead of every source file, defined in
# platform/win32 (linked into every target made after this point).
include_directories(BEFORE SYSTEM ${PROJECT_SOURCE_DIR}/platform/win32/posix)
add_compile_options("SHELL:-include ${PROJECT_SOURCE_DIR}/platform/win32/posix/posix_compat.h")
add_subdirectory(${PROJECT_SOURCE_DIR}/platform/win32 ${CMAKE_BINARY_DIR}/platform/win32)
link_libraries(provisor_platform_win32)
# Every program opens files in binary mode (platform/win32/binary_mode_win32.c).
link_libraries($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:$<TARGET_OBJECTS:provisor_win32_binary_mode>>)
