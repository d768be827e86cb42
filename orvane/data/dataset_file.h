// Opening the files of a dataset, which may come from anyone: only regular files (a FIFO would
// hold the run for ever, a link to /dev/zero would never end), and a file's size weighed against
// what its kind can sensibly hold before any byte of it is read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvane {

// Largest sizes of the files the loader reads whole. Real files stay far below them: a COLMAP
// cameras file holds one short record per camera, a transforms file one matrix per frame; the
// images and points3D files of large reconstructions run to a few hundred megabytes.
inline constexpr uint64_t kColmapCamerasFileLimit = uint64_t{64} << 20;
inline constexpr uint64_t kColmapModelFileLimit = uint64_t{4} << 30;  // images and points3D
inline constexpr uint64_t kTransformsFileLimit = uint64_t{256} << 20;
inline constexpr uint64_t kImageFileLimit = uint64_t{1} << 30;

// The size of a regular file after following links. Throws "Failed to open PATH" when it cannot
// be queried, "KIND PATH is not a regular file", and "KIND PATH is N bytes, more than the M
// bytes such a file may hold" above limit.
uint64_t checkedFileSize(const std::filesystem::path& path, uint64_t limit, std::string_view kind);

// The whole content of a file, after checkedFileSize. Mapped, not copied, so the parts a reader
// skips (the 2D points of a COLMAP images file) are never read.
class DatasetFile {
 public:
  DatasetFile(const std::filesystem::path& path, uint64_t limit, std::string_view kind);
  ~DatasetFile();
  DatasetFile(const DatasetFile&) = delete;
  DatasetFile& operator=(const DatasetFile&) = delete;

  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace orvane
