// A fake `colmap` for the step tests: a shell script that logs each call to control/calls (and
// its log folders, GLOG_log_dir and TMPDIR, to control/environment-COMMAND) and makes what the
// real commands would leave behind (databases, binary models with chosen counts, undistorted
// folders, text models of the names in control/registered). Files in the control folder steer
// it: output-COMMAND is printed, fail-COMMAND makes the command exit 1 after printing,
// nomodel-COMMAND makes a mapper exit 0 without a model, nopoints-COMMAND makes its model
// (3 images) hold no 3D points, observations is every image's observation line in the text model
// and points its 3D point lines.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/colmap/colmap_options.h"
#include "app/colmap/colmap_test_support.h"

namespace nimbrel::colmap::testing {

class FakeColmap {
 public:
  explicit FakeColmap(const ScratchFolder& scratch) : control_(scratch.path() / "fake-control") {
    std::filesystem::create_directories(control_);
    executable_ = scratch.script("colmap", body());
  }

  const std::filesystem::path& executable() const { return executable_; }
  const std::filesystem::path& control() const { return control_; }

  void set(const std::string& name, const std::string& content = "") const {
    std::ofstream(control_ / name) << content;
  }
  void registered(const std::vector<std::string>& names) const {
    std::string text;
    for (const auto& name : names) text += name + "\n";
    set("registered", text);
  }
  // One line per call: the sub-command and its arguments.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(control_ / "calls");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::vector<std::string> commands() const {
    std::vector<std::string> names;
    for (const auto& line : calls()) names.push_back(line.substr(0, line.find(' ')));
    return names;
  }

 private:
  std::string body() const {
    return "CONTROL='" + control_.string() + "'\n" + R"SH(cmd="$1"; shift
echo "$cmd $*" >> "$CONTROL/calls"
echo "GLOG_log_dir=$GLOG_log_dir TMPDIR=$TMPDIR" > "$CONTROL/environment-$cmd"
db=; out=; img=; inp=; tree=
while [ $# -gt 1 ]; do
  case "$1" in
    --database_path) db="$2";;
    --output_path) out="$2";;
    --image_path) img="$2";;
    --input_path) inp="$2";;
    --vocab_tree_path) tree="$2";;
  esac
  shift 2
done
[ -f "$CONTROL/output-$cmd" ] && cat "$CONTROL/output-$cmd"
[ -f "$CONTROL/fail-$cmd" ] && exit 1
model() {
  mkdir -p "$1"
  printf '\001\000\000\000\000\000\000\000' > "$1/cameras.bin"
  printf '\003\000\000\000\000\000\000\000' > "$1/images.bin"
  if [ "$2" = nopoints ]; then
    printf '\000\000\000\000\000\000\000\000' > "$1/points3D.bin"
  else
    printf '\052\000\000\000\000\000\000\000' > "$1/points3D.bin"
  fi
}
case "$cmd" in
  feature_extractor) echo features > "$db";;
  vocab_tree_builder) echo "tree of $db" > "$tree";;
  sequential_matcher|exhaustive_matcher|matches_importer|view_graph_calibrator|rig_configurator)
    echo "$cmd" >> "$db";;
  global_mapper|mapper)
    if [ -f "$CONTROL/nopoints-$cmd" ]; then model "$out/0" nopoints
    elif [ ! -f "$CONTROL/nomodel-$cmd" ]; then model "$out/0"; fi;;
  image_undistorter)
    mkdir -p "$out/images" "$out/sparse"; cp -R "$img/." "$out/images/"; model "$out/sparse";;
  model_converter)
    [ -d "$out" ] || { echo "output folder missing" >&2; exit 1; }
    printf '# Camera list with one line of data per camera:\n# Number of cameras: 1\n1 PINHOLE 8 8 4 4 4 4\n' > "$out/cameras.txt"
    n=$(grep -c . "$CONTROL/registered")
    obs='1.5 2.5 -1'; [ -f "$CONTROL/observations" ] && obs=$(cat "$CONTROL/observations")
    { printf '# Image list with two lines of data per image:\n#   IMAGE_ID, QW, QX, QY, QZ, TX, TY, TZ, CAMERA_ID, NAME\n#   POINTS2D[] as (X, Y, POINT3D_ID)\n'
      printf '# Number of images: %s, mean observations per image: 12.5\n' "$n"
      i=1
      while IFS= read -r name; do
        printf '%s 1 0 0 0 0 0 0 1 %s\n%s\n' "$i" "$name" "$obs"; i=$((i+1))
      done < "$CONTROL/registered"; } > "$out/images.txt"
    printf '# 3D point list\n# Number of points: 42, mean track length: 3\n' > "$out/points3D.txt"
    [ -f "$CONTROL/points" ] && cat "$CONTROL/points" >> "$out/points3D.txt";;
esac
exit 0
)SH";
  }

  std::filesystem::path control_;
  std::filesystem::path executable_;
};

// A catalog answering from the committed help texts of one COLMAP version, with some commands
// taken out of COLMAP's own help.
inline std::shared_ptr<ColmapHelpCatalog> fixtureCatalog(const std::string& version,
                                                         std::vector<std::string> withoutCommands = {}) {
  return std::make_shared<ColmapHelpCatalog>(
      [version, withoutCommands](const std::optional<std::string>& command,
                                 const std::filesystem::path&) {
        auto text = helpText(version, command.value_or("colmap"));
        if (!command) {
          for (const auto& name : withoutCommands) {
            for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
              text.replace(at, name.size(), "x_removed");
            }
          }
        }
        return std::optional(text);
      });
}

}  // namespace nimbrel::colmap::testing
