/*
 * Builds tiny models on disk whose files hold little more than a count, then checks which folder
 * is chosen, which errors come out and how the count's bytes are read. writeModel makes a complete
 * folder out of three writeCount files; tests call writeCount directly for incomplete or cut
 * models. The folder reset is tested on its own at the end.
 */
#include "app/colmap/sparse_model_selection.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/colmap/colmap_sfm_error.h"
#include "app/colmap/colmap_test_support.h"

namespace nimbrel::colmap {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;

// Writes the lowest byte first. The remainder repeats the count in files longer than 8 bytes and
// keeps the shift below 64; fewer than 8 bytes give a cut file.
void writeCount(const fs::path& file, std::uint64_t count, std::size_t bytes = 8) {
  std::string data;
  for (std::size_t i = 0; i < bytes; ++i) data += static_cast<char>((count >> (8 * (i % 8))) & 0xFF);
  std::ofstream(file, std::ios::binary) << data;
}

void writeModel(const fs::path& folder, std::uint64_t cameras, std::uint64_t images,
                std::uint64_t points) {
  fs::create_directories(folder);
  writeCount(folder / "cameras.bin", cameras, 64);  // longer files: only the count is read
  writeCount(folder / "images.bin", images);
  writeCount(folder / "points3D.bin", points);
}

struct Model {
  std::string folder;  // "" is the output folder itself
  std::uint64_t cameras, images, points;
};

TEST(SelectBestSparseModel, OrdersByImagesPointsCamerasThenCandidateOrder) {
  // Each winner is decided by one rule: in the first case "0" loses on 120 images despite its 900
  // points, then 600 points beat 500 at 340 images.
  const struct {
    const char* name;
    std::vector<Model> models;
    std::string chosen;
  } cases[] = {
      {"most images, then most points", {{"0", 1, 120, 900}, {"1", 1, 340, 500}, {"2", 1, 340, 600}}, "2"},
      {"equal: earlier name", {{"0", 1, 5, 5}, {"1", 1, 5, 5}}, "0"},
      {"equal: the output folder itself first", {{"0", 1, 5, 5}, {"", 1, 5, 5}}, ""},
      {"more cameras at equal images and points", {{"0", 1, 5, 5}, {"1", 2, 5, 5}}, "1"},
      {"natural name order: 2 before 10", {{"10", 1, 5, 5}, {"2", 1, 5, 5}}, "2"},
      {"hidden folders are never candidates", {{".9", 9, 900, 900}, {"0", 1, 5, 5}}, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch;
    const auto out = scratch.path() / "sparse";
    fs::create_directories(out);
    for (const auto& m : c.models) writeModel(out / m.folder, m.cameras, m.images, m.points);
    // Joining an empty name would add a trailing separator and compare unequal to the plain path,
    // so that case expects the output folder itself.
    EXPECT_EQ(selectBestSparseModel(out), c.chosen.empty() ? out : out / c.chosen);
  }
}

TEST(SelectBestSparseModel, IncompleteModelsAreIgnoredAndShortFilesFail) {
  ScratchFolder scratch;
  const auto out = scratch.path() / "sparse";
  fs::create_directories(out / "0");
  writeCount(out / "0" / "cameras.bin", 1);
  writeCount(out / "0" / "images.bin", 9);
  // processFailed stands for "nothing was thrown"; a file system error is not caught here and
  // would fail the test.
  const auto kindOf = [&] {
    try {
      selectBestSparseModel(out);
    } catch (const ColmapSfMError& error) {
      return error.kind();
    }
    return ColmapSfMError::Kind::processFailed;
  };
  EXPECT_EQ(kindOf(), ColmapSfMError::Kind::noSparseModel);  // no points3D.bin: no candidate

  // Folder "0" still lists 9 images against 3 here, so choosing "1" shows that it was ignored, not
  // outscored.
  writeModel(out / "1", 1, 3, 3);
  EXPECT_EQ(selectBestSparseModel(out), out / "1");
  writeModel(out / "2", 1, 3, 3);
  writeCount(out / "2" / "images.bin", 7, 5);  // a cut file fails the whole selection
  EXPECT_EQ(kindOf(), ColmapSfMError::Kind::noSparseModel);

  // Listing a missing folder gives the file system's error, not noSparseModel.
  EXPECT_THROW(selectBestSparseModel(scratch.path() / "missing"), fs::filesystem_error);
}

TEST(SelectBestSparseModel, ReadsTheLittleEndianCount) {
  ScratchFolder scratch;
  const auto file = scratch.path() / "images.bin";
  // The explicit length keeps the string from ending at its first zero byte. The ninth byte, FF,
  // must not reach the count.
  std::ofstream(file, std::ios::binary) << std::string("\x2C\x01\0\0\0\0\0\0\xFF", 9);
  EXPECT_EQ(readBinaryModelCount(file), 300u);
  // Eight different bytes make any mix-up in their order visible.
  writeCount(file, 0x0102030405060708ull);
  EXPECT_EQ(readBinaryModelCount(file), 0x0102030405060708ull);
  EXPECT_THROW(readBinaryModelCount(scratch.path() / "none.bin"), fs::filesystem_error);
}

TEST(RecreateDirectory, LeavesAnEmptyFolderWhateverStoodThere) {
  ScratchFolder scratch;
  const auto full = scratch.path() / "full";
  fs::create_directories(full / "inner");
  std::ofstream(full / "inner" / "file") << "x";
  recreateDirectory(full);
  EXPECT_TRUE(fs::is_directory(full));
  EXPECT_TRUE(fs::is_empty(full));

  const auto deep = scratch.path() / "a" / "b" / "c";
  recreateDirectory(deep);
  EXPECT_TRUE(fs::is_directory(deep));

  // A plain file must be removed first, since no folder can be created over it.
  const auto file = scratch.path() / "plain";
  std::ofstream(file) << "x";
  recreateDirectory(file);
  EXPECT_TRUE(fs::is_directory(file));
}

}  // namespace
}  // namespace nimbrel::colmap
