# Toolchain for x86-64 Linux with musl, built by the fetched Zig (cmake/zig.cmake): every
# executable static, so that what is built here runs on Alpine and on any Linux alike.  The
# programs run on this machine, so the whole ctest runs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(HOOK_CHAIN_ZIG_TARGET x86_64-linux-musl)
include("${CMAKE_CURRENT_LIST_DIR}/zig.cmake")
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
