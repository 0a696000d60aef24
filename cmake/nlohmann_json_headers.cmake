# nlohmann/json for builds that cannot use the host's include directory as a whole (the MinGW
# cross build): the host's own headers (Debian package nlohmann-json3-dev), copied into the build
# tree so that no other host header comes into reach, as target nlohmann_json::nlohmann_json.
find_path(HOOK_CHAIN_NLOHMANN_JSON_INCLUDE nlohmann/json.hpp PATHS /usr/include
          NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
if(NOT HOOK_CHAIN_NLOHMANN_JSON_INCLUDE)
  message(FATAL_ERROR "No nlohmann/json.hpp in /usr/include (Debian package: nlohmann-json3-dev)")
endif()

set(json_include "${PROJECT_BINARY_DIR}/deps/nlohmann_json/include")
file(COPY "${HOOK_CHAIN_NLOHMANN_JSON_INCLUDE}/nlohmann" DESTINATION "${json_include}")
add_library(hook_chain_nlohmann_json INTERFACE)
target_include_directories(hook_chain_nlohmann_json SYSTEM INTERFACE "${json_include}")
add_library(nlohmann_json::nlohmann_json ALIAS hook_chain_nlohmann_json)
