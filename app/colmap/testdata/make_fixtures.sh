#!/bin/sh
# Captures the help texts of the installed COLMAP (Debian 12's 3.8) into testdata/colmap-3.8.
# The COLMAP 4 texts in testdata/colmap-4 are written by hand (see README.md).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out="$here/colmap-3.8"
mkdir -p "$out"
glog=$(mktemp -d)
trap 'rm -rf "$glog"' EXIT
GLOG_log_dir="$glog" colmap -h > "$out/colmap.txt" 2>&1
for command in feature_extractor sequential_matcher exhaustive_matcher matches_importer mapper \
               image_undistorter model_converter; do
  GLOG_log_dir="$glog" colmap "$command" -h > "$out/$command.txt" 2>&1
done
