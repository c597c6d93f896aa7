# Cross-compiling the station for 64-bit Windows with Debian's MinGW-w64 (the "posix"
# thread model, so std::thread and std::mutex work): scripts/windows/build.sh uses it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PROVISOR_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PROVISOR_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PROVISOR_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PROVISOR_MINGW_TRIPLE}-windres)

# Headers and libraries come from the MinGW-w64 tree only; programs (ninja, the code
# generators) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${PROVISOR_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test executables run under Wine on the build machine.
find_program(PROVISOR_WINE NAMES wine wine64)
if(PROVISOR_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${PROVISOR_WINE})
endif()
