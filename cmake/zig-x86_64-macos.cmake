# Toolchain for macOS on x86_64, built by the fetched Zig (cmake/zig.cmake), which carries macOS's
# headers and the stubs of its system libraries and links Mach-O executables.  Nothing built
# with it runs on this machine: it shows that everything compiles and links for macOS.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(HOOK_CHAIN_ZIG_TARGET x86_64-macos)
include("${CMAKE_CURRENT_LIST_DIR}/zig.cmake")
# No SDK to look for: zig brings what an SDK would give.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "" FORCE)
