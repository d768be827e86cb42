#!/usr/bin/env bash
# Regenerates the COLMAP-written fixture: a small synthetic model (4 views, 60 points) written by
# our generator as a binary model, then read and rewritten by COLMAP's own model_converter in
# both forms. The tests check that our readers load COLMAP's binary and text output identically.
# Usage: testdata/colmap/regenerate.sh BUILD_DIR   (BUILD_DIR holds bin/synthetic-dataset)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:?usage: regenerate.sh BUILD_DIR}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$build/bin/synthetic-dataset" "$work/scene" --views 4 --points 60 --seed 11 >/dev/null
rm -rf "$here/small-bin" "$here/small-txt"
mkdir -p "$here/small-bin" "$here/small-txt"
colmap model_converter --input_path "$work/scene/colmap-binary/sparse/0" --output_path "$here/small-bin" --output_type BIN >/dev/null
colmap model_converter --input_path "$work/scene/colmap-binary/sparse/0" --output_path "$here/small-txt" --output_type TXT >/dev/null
colmap -h 2>/dev/null | grep -m1 -i "colmap" > "$here/colmap-version.txt" || true
echo "fixture regenerated in $here"
