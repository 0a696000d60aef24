# Toolchain for Debian's MinGW-w64 cross compilers to 64-bit Windows, in their POSIX-threads
# flavour (g++-mingw-w64-x86-64-posix), which std::thread and std::mutex need.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HOOK_CHAIN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HOOK_CHAIN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HOOK_CHAIN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${HOOK_CHAIN_MINGW_TRIPLE}-windres)

# Libraries and headers come from the MinGW sysroot only, never from the Linux host; programs
# (npm, Wine) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${HOOK_CHAIN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
