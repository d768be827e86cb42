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

configure_and_build() {
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DNIMBREL_WARNINGS_AS_ERRORS=ON "$@"
  cmake --build "$build_dir" --parallel "$(nproc)"
}
