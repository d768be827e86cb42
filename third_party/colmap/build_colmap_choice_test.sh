#!/usr/bin/env bash
# scripts/build-colmap takes the vendor's prebuilt install only when it is exactly the build the
# script wants, and builds from source in every other case. Each case gets a scratch vendor folder
# with a fake archive (a stand-in colmap program and a stamp) and a scratch prefix; the choice is
# read with --choice, and the one case that unpacks runs the script for real.
set -euo pipefail
build_colmap=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts" && pwd)/build-colmap
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
name=colmap-4.1.1-installed-debian12-amd64
wanted=$("$build_colmap" --stamp)
failures=0

# make_vendor DIR INNER_STAMP BESIDE_STAMP [EXTRA_TOP_FOLDER]: a vendor folder with a fake
# archive whose stamp is INNER_STAMP, BESIDE_STAMP beside it, and its sum in SHA256SUMS.
make_vendor() {
  local dir=$1 tree
  tree=$(mktemp -d -p "$scratch")
  mkdir -p "$dir" "$tree/usr/local/bin" "$tree/usr/local/share/nimbrel"
  printf '#!/bin/sh\necho "COLMAP 4.1.1 (fake)"\n' >"$tree/usr/local/bin/colmap"
  chmod +x "$tree/usr/local/bin/colmap"
  printf '%s\n' "$2" >"$tree/usr/local/share/nimbrel/colmap.stamp"
  local top=(usr)
  if [ -n "${4:-}" ]; then mkdir -p "$tree/$4"; echo stray >"$tree/$4/file"; top+=("$4"); fi
  tar -cJf "$dir/$name.tar.xz" -C "$tree" "${top[@]}"
  printf '%s\n' "$3" >"$dir/$name.stamp"
  (cd "$dir" && sha256sum "$name.tar.xz" >SHA256SUMS)
}

# expect CASE WANT_PATTERN ENV...: the script's choice under ENV matches WANT_PATTERN.
expect() {
  local case=$1 pattern=$2 got
  shift 2
  got=$(env "$@" "$build_colmap" --choice)
  if [[ "$got" =~ $pattern ]]; then
    echo "ok   $case: $got"
  else
    echo "FAIL $case: wanted /$pattern/, got: $got"
    failures=$((failures + 1))
  fi
}

# Each case: its own vendor folder, unpack root and prefix.
setup_case() {
  local dir=$scratch/$1
  mkdir -p "$dir/root"
  # A wrong choice must not start a real build: its build folder is scratch too.
  echo "NIMBREL_VENDOR_DIR=$dir/vendor NIMBREL_COLMAP_UNPACK_ROOT=$dir/root" \
    "NIMBREL_COLMAP_PREFIX=$dir/root/usr/local NIMBREL_COLMAP_BUILD_DIR=$dir/build"
}

# The table: case | how its vendor folder is made | the choice wanted.
env_of=$(setup_case matching);      make_vendor "$scratch/matching/vendor" "$wanted" "$wanted"
expect "matching stamp" '^prebuilt$' $env_of

env_of=$(setup_case other);         make_vendor "$scratch/other/vendor" "colmap 4.0.0" "colmap 4.0.0"
expect "other stamp" "^source: its stamp .* is another build's$" $env_of

env_of=$(setup_case inner);         make_vendor "$scratch/inner/vendor" "colmap 4.0.0" "$wanted"
expect "stamp beside matches, inside does not" "^source: the stamp inside .* is another build's$" $env_of

env_of=$(setup_case badsum);        make_vendor "$scratch/badsum/vendor" "$wanted" "$wanted"
echo "0000000000000000000000000000000000000000000000000000000000000000  $name.tar.xz" \
  >"$scratch/badsum/vendor/SHA256SUMS"
expect "bad sum" "^source: .* does not match its SHA256SUMS$" $env_of

env_of=$(setup_case nosum);         make_vendor "$scratch/nosum/vendor" "$wanted" "$wanted"
: >"$scratch/nosum/vendor/SHA256SUMS"
expect "no sum" "^source: SHA256SUMS has no sum for " $env_of

env_of=$(setup_case noarchive);     make_vendor "$scratch/noarchive/vendor" "$wanted" "$wanted"
rm "$scratch/noarchive/vendor/$name.tar.xz"
expect "no archive" "^source: no .*$name.tar.xz$" $env_of

env_of=$(setup_case outside);       make_vendor "$scratch/outside/vendor" "$wanted" "$wanted" etc
expect "a file outside usr/local" "^source: .* holds files outside usr/local$" $env_of

setup_case prefix >/dev/null;       make_vendor "$scratch/prefix/vendor" "$wanted" "$wanted"
expect "another prefix" "^source: the prefix .* is not usr/local under " \
  NIMBREL_VENDOR_DIR="$scratch/prefix/vendor" NIMBREL_COLMAP_UNPACK_ROOT="$scratch/prefix/root" \
  NIMBREL_COLMAP_PREFIX="$scratch/prefix/opt"

# The matching case for real: unpacked into its root, and a second run finds it installed.
env_of=$(setup_case matching)
if [ "$(env $env_of "$build_colmap" --choice)" != prebuilt ]; then
  echo "FAIL matching stamp unpacks: not chosen, so not run (it would build from source)"
  failures=$((failures + 1))
elif out=$(env $env_of "$build_colmap" 2>&1) && [ "$("$scratch/matching/root/usr/local/bin/colmap")" = \
     "COLMAP 4.1.1 (fake)" ] && [ "$(cat "$scratch/matching/root/usr/local/share/nimbrel/colmap.stamp")" = "$wanted" ]; then
  echo "ok   matching stamp unpacks: $(echo "$out" | tail -n 1)"
else
  echo "FAIL matching stamp unpacks: $out"
  failures=$((failures + 1))
fi
expect "matching stamp, second run" '^installed$' $env_of

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
