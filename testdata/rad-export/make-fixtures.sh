#!/usr/bin/env bash
# Regenerates the RAD export's own fixtures with the outside converter:
#   testdata/rad-export/make-fixtures.sh /path/to/node_modules/.bin/splat-transform
# (npm install @playcanvas/splat-transform@2.7.1 in a scratch folder outside the repository.)
set -euo pipefail
tool=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
"$tool" -w "$here/../formats/scene.ply" "$here/sh3.compressed.ply"
"$tool" -w "$here/sh3.compressed.ply" "$here/sh3.compressed.ply.csv"
