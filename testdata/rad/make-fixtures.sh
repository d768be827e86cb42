#!/usr/bin/env bash
# Regenerates the RAD fixtures from the splat-format fixtures with the app's own export.
#   testdata/rad/make-fixtures.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
convert="${1:?usage: make-fixtures.sh BUILD_DIR}/bin/rad-convert"
"$convert" "$here/../formats/scene.ply" "$here/scene-sh3.rad" >/dev/null
"$convert" "$here/../formats/scene.splat" "$here/scene-sh0.rad" >/dev/null
