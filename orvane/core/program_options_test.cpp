/*
 * Checks how export folders and file names come out of their templates. The folder test works on a
 * real scratch directory, because the dataset name depends on what exists on disk; the file name
 * test is pure text.
 */
#include "orvane/core/program_options.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace orvane {
namespace {
namespace fs = std::filesystem;

// A scratch folder per test, removed afterwards.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the X characters in place, so the pattern has to be a writable string and
    // not a literal.
    std::string pattern = (fs::temp_directory_path() / "orvane-program-options-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(ResolveExportPath, Table) {
  TempDir dir;
  // The folder must exist: otherwise garden would be taken for a file and the name would come from
  // its parent, data.
  fs::create_directories(dir.path / "data/garden");
  const fs::path data = dir.path / "data";
  const struct {
    const char* exportPath;
    fs::path expected;
  } cases[] = {
      {"./{dataset}_exports/", data / "garden_exports/"},
      {"out/{dataset}", data / "out/garden"},
      {"/abs/./x/../{dataset}", "/abs/garden"},
      {"{dataset}-{dataset}", data / "garden-garden"},
  };
  for (const auto& c : cases) {
    // Fresh options for each row, so no setting carries over.
    ProgramOptions o;
    o.datasetPath = data / "garden";
    o.process.exportPath = c.exportPath;
    EXPECT_EQ(resolveExportPath(o), c.expected) << c.exportPath;
  }
  // A dataset path that does not exist is named after its parent folder.
  ProgramOptions missing;
  missing.datasetPath = "/nonexistent/garden";
  EXPECT_EQ(resolveExportPath(missing), fs::path("/nonexistent/nonexistent_exports/"));
}

// Beyond plain padding, the rows cover a repeated token, a template without one, an iteration with
// more digits than the total, a total of zero, and a placeholder this function does not fill and
// so leaves as it stands.
TEST(FormatExportName, Table) {
  const struct {
    const char* tmpl;
    uint32_t iter, total;
    const char* expected;
  } cases[] = {
      {"export_{iter}.ply", 7, 30000, "export_00007.ply"},
      {"export_{iter}.ply", 5000, 30000, "export_05000.ply"},
      {"{iter}_{iter}.ply", 3, 10, "03_03.ply"},
      {"final.ply", 7, 30000, "final.ply"},
      {"e{iter}.ply", 123, 5, "e123.ply"},
      {"e{iter}.ply", 0, 0, "e0.ply"},
      {"{dataset}_{iter}.ply", 1, 9, "{dataset}_1.ply"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatExportName(c.tmpl, c.iter, c.total), c.expected) << c.tmpl;
}

}  // namespace
}  // namespace orvane
