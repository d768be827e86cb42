#!/bin/sh
# Captures the help texts of an installed COLMAP into testdata/FOLDER.
#   make_fixtures.sh                                   Debian 12's 3.8 into colmap-3.8
#   make_fixtures.sh /usr/local/bin/colmap colmap-4    the COLMAP 4.1.1 that scripts/build-colmap builds
set -eu
here=$(cd "$(dirname "$0")" && pwd)
colmap=${1:-colmap}
out="$here/${2:-colmap-3.8}"
mkdir -p "$out"
glog=$(mktemp -d)
trap 'rm -rf "$glog"' EXIT
GLOG_log_dir="$glog" "$colmap" -h > "$out/colmap.txt" 2>&1
for command in feature_extractor sequential_matcher exhaustive_matcher matches_importer mapper \
               image_undistorter model_converter global_mapper rig_configurator \
               view_graph_calibrator; do
  # 3.8 has no global mapper and no rig commands.
  grep -qx "  *$command" "$out/colmap.txt" || continue
  GLOG_log_dir="$glog" "$colmap" "$command" -h > "$out/$command.txt" 2>&1
done
