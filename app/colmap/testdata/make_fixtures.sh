#!/bin/sh
# Captures the help texts of an installed COLMAP into testdata/FOLDER.
#   make_fixtures.sh                                       Debian 12's 3.8 into colmap-3.8
#   make_fixtures.sh /usr/local/bin/colmap colmap-4.1.1    the COLMAP that scripts/build-colmap builds
# (colmap-4 is written by hand: do not capture into it.) COLMAP 4 prints its banner through its
# log, whose lines start with the date, time and thread: those are set to fixed values so that a
# second capture of the same COLMAP changes nothing.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
colmap=${1:-colmap}
out="$here/${2:-colmap-3.8}"
mkdir -p "$out"
glog=$(mktemp -d)
trap 'rm -rf "$glog"' EXIT
steady() {
  sed -E 's/^([IWEF])[0-9]{8} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} +[0-9]+ /\120000101 00:00:00.000000 1 /'
}
GLOG_log_dir="$glog" "$colmap" -h 2>&1 | steady > "$out/colmap.txt"
for command in feature_extractor sequential_matcher exhaustive_matcher matches_importer mapper \
               image_undistorter model_converter global_mapper rig_configurator \
               view_graph_calibrator vocab_tree_builder; do
  # 3.8 has no global mapper and no rig commands.
  grep -qx "  *$command" "$out/colmap.txt" || continue
  GLOG_log_dir="$glog" "$colmap" "$command" -h 2>&1 | steady > "$out/$command.txt"
done
