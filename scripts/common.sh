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

# A CI run (CI=true) leaves out the debug info: nobody steps through that build, and -g adds
# sections without changing an instruction, so the tests run the same code, compiled and linked
# sooner. Elsewhere the build keeps it, for the debugger.
if [ "${CI:-}" = true ]; then
  main_build_flags="-O2 -DNDEBUG"
else
  main_build_flags="-O2 -g -DNDEBUG"
fi

configure_and_build() {
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$main_build_flags" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$main_build_flags" \
    -DNIMBREL_WARNINGS_AS_ERRORS=ON "$@"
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
  cmake -S "$root" -B "$sanitized_dir" -G Ninja \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
    -DCMAKE_C_FLAGS="$sanitizer_flags" -DCMAKE_CXX_FLAGS="$sanitizer_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DNIMBREL_WARNINGS_AS_ERRORS=ON -DNIMBREL_ONLY_FOLDERS="" -DNIMBREL_FUZZ=ON
  cmake --build "$sanitized_dir" --parallel "${NIMBREL_JOBS:-$(nproc)}" --target "$@"
}
