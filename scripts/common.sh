# Shared by scripts/setup and scripts/test: package list handling and the build.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build_dir=${NIMBREL_BUILD_DIR:-$root/build}

required_packages() {
  grep -vE '^\s*(#|$)' "$here/packages.txt"
}

missing_packages() {
  local p
  for p in $(required_packages); do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

# timed_stage NAME COMMAND...: runs the command and says how long it took, so a CI log shows where
# its time went.
timed_stage() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "==> $name: $((SECONDS - start)) s"
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_packages() {
  local missing
  missing=$(missing_packages)
  [ -z "$missing" ] && return 0
  echo "Installing: $(echo $missing)"
  as_root apt-get update
  # shellcheck disable=SC2086
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y $missing
}

# COLMAP 4.1.1 with the project's patch, into /usr/local, outside the clone (scripts/build-colmap).
build_colmap() {
  "$here/build-colmap"
}

# One set of flags wherever the build runs (setup, the tests, CI): the compiler cache below answers
# only for the same command line, and a CI run of a commit the developer already built must find
# its objects. No debug info: nobody steps through these builds, and -g adds sections without
# changing an instruction while making every compile and link slower. To debug, configure a build
# folder of your own with -g.
main_build_flags="-O2 -DNDEBUG"

# The compiler cache every clone on the machine shares, outside the clones (like COLMAP's build):
# a fresh clone's build of what another clone already built is mostly cache hits. Paths under the
# clone are hashed relative to it (CCACHE_BASEDIR), and no build folder's path enters a hash
# (CCACHE_NOHASHDIR; the paths a test names come from one small generated file per target, see
# nimbrel_paths in cmake/Nimbrel.cmake), so a clone in another folder hits the same objects.
# Sets compiler_launcher to the CMake options that put the cache in front of the compilers.
compiler_launcher=()
use_compiler_cache() {
  command -v ccache >/dev/null || return 0
  export CCACHE_DIR=${CCACHE_DIR:-/var/cache/nimbrel/ccache}
  export CCACHE_BASEDIR=$root
  export CCACHE_NOHASHDIR=true
  # The main, the sanitized and the ThreadSanitizer builds together, with room for a few commits.
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-16G}
  if [ ! -d "$CCACHE_DIR" ]; then as_root mkdir -p "$CCACHE_DIR"; fi
  [ -w "$CCACHE_DIR" ] || as_root chown "$(id -u):$(id -g)" "$CCACHE_DIR"
  compiler_launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
}

configure_and_build() {
  use_compiler_cache
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="$main_build_flags" \
    -DCMAKE_CXX_FLAGS_RELEASE="$main_build_flags" \
    -DNIMBREL_WARNINGS_AS_ERRORS=ON "${compiler_launcher[@]}" "$@"
  cmake --build "$build_dir" --parallel "$(nproc)"
}

# The one clang build with AddressSanitizer and UndefinedBehaviorSanitizer that scripts/test-sanitized
# and scripts/fuzz-smoke share: the tests declared SANITIZE and the libFuzzer targets come from the
# same objects. NIMBREL_FUZZ turns on libFuzzer's coverage (-fsanitize=fuzzer-no-link) for every
# target, which the tests do not mind: the ASan runtime answers its hooks when libFuzzer is not
# linked. -O1 without debug info: the sanitizers need no more to find a fault, and a report still
# names the functions.
sanitized_dir=${NIMBREL_SANITIZED_BUILD_DIR:-$build_dir-sanitized}
sanitizer_flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"

# build_sanitized TARGET...: configures the sanitized build and builds only the named targets.
build_sanitized() {
  use_compiler_cache
  cmake -S "$root" -B "$sanitized_dir" -G Ninja \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
    -DCMAKE_C_FLAGS="$sanitizer_flags" -DCMAKE_CXX_FLAGS="$sanitizer_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DNIMBREL_WARNINGS_AS_ERRORS=ON -DNIMBREL_ONLY_FOLDERS="" -DNIMBREL_FUZZ=ON \
    "${compiler_launcher[@]}"
  cmake --build "$sanitized_dir" --parallel "${NIMBREL_JOBS:-$(nproc)}" --target "$@"
}

# The CTest suite of the main build under Xvfb (widget and OpenGL tests need a display); arguments
# go to ctest (-R NAME runs the entries whose names match).
run_ctest() {
  # PoCL compiles each kernel source once and caches the result: keep that cache in the build tree.
  export POCL_CACHE_DIR="$build_dir/pocl-cache"
  mkdir -p "$POCL_CACHE_DIR"
  # Tests run side by side: keep PoCL from starting a full set of worker threads in each of them.
  export POCL_MAX_PTHREAD_COUNT=${POCL_MAX_PTHREAD_COUNT:-2}
  (cd "$build_dir" &&
    xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure --parallel "$(nproc)" "$@")
}
