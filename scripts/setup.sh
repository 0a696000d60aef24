# Shared set-up for the scripts beside it: installs the Debian packages the build needs when some
# are missing (as root, or through sudo), then configures and builds a CMake preset incrementally.
# Sourced, not run: `source scripts/setup.sh; build_preset default`.
#
# The preset's tree (build/NAME) is configured whenever it holds no generated build files, not
# only when it has no cache: a first configure that failed (a relative KIV_BIN, say) leaves a
# cache but no build.ninja, and the next run must show the configure error again instead of
# Ninja's "loading 'build.ninja'".

HOOK_CHAIN_PACKAGES=(
  g++ cmake ninja-build pkg-config
  libsqlite3-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
)

install_missing_packages() {
  local missing=()
  local pkg
  for pkg in "${HOOK_CHAIN_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0

  local as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
      as_root=(sudo)
    else
      echo "error: missing Debian packages: ${missing[*]}" >&2
      echo "       install them as root: apt-get install ${missing[*]}" >&2
      return 1
    fi
  fi
  echo "Installing missing packages: ${missing[*]}" >&2
  "${as_root[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
}

# build_preset NAME [TARGET...]: configure (when the tree has no build files) and build the preset.
build_preset() {
  local preset=$1
  shift
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  cd "$root" || return 1
  install_missing_packages || return 1
  # The presets use Ninja, whose build file a successful configure always leaves.
  if [ ! -f "build/$preset/build.ninja" ]; then
    cmake --preset "$preset" >/dev/null || return 1
  fi
  if [ $# -gt 0 ]; then
    cmake --build --preset "$preset" --target "$@"
  else
    cmake --build --preset "$preset"
  fi
}

# ctest_jobs [CTEST_ARGS...]: "-j N" for the cores this process may run on (nproc follows
# taskset and cgroup limits, as std::thread::hardware_concurrency does not), unless the
# arguments already choose (-j, --parallel) or CTEST_PARALLEL_LEVEL does.
ctest_jobs() {
  local arg
  for arg in "$@"; do
    case $arg in -j* | --parallel*) return 0 ;; esac
  done
  [ -n "${CTEST_PARALLEL_LEVEL:-}" ] && return 0
  echo "-j $(nproc)"
}
