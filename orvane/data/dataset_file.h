// Opening the files of a dataset, which may come from anyone: only regular files (a FIFO would
// hold the run for ever, a link to /dev/zero would never end), and a file's size weighed against
// what its kind can sensibly hold before any byte of it is read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/head-read/head_source.h"

namespace orvane {

// Largest sizes of the files the loader reads whole. Real files stay far below them: a COLMAP
// cameras file holds one short record per camera, a transforms file one matrix per frame; the
// images and points3D files of large reconstructions run to a few hundred megabytes. An image file
// has no such limit of its own: the decode budget weighs the bytes a decode holds of it, and a PNG
// is read where it lies, never held (image_io.h).
inline constexpr uint64_t kColmapCamerasFileLimit = uint64_t{64} << 20;
inline constexpr uint64_t kColmapModelFileLimit = uint64_t{4} << 30;  // images and points3D
inline constexpr uint64_t kTransformsFileLimit = uint64_t{256} << 20;
inline constexpr uint64_t kNoFileLimit = UINT64_MAX;

// An error whose message names the file it is about; readingFile passes it on unchanged.
struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The error of a reader of the file at path, with the file named: "KIND PATH: MESSAGE".
FileError fileError(const std::filesystem::path& path, std::string_view kind, const std::runtime_error& error);

// What read returns. A reader of bytes cannot know where they came from: an error it throws is
// given the name of the file here, so every error of a dataset file says which file it is.
template <typename Read>
decltype(auto) readingFile(const std::filesystem::path& path, std::string_view kind, Read&& read) {
  try {
    return read();
  } catch (const FileError&) {
    throw;
  } catch (const std::runtime_error& error) {
    throw fileError(path, kind, error);
  }
}

// The size of a regular file after following links. Throws "Failed to open PATH" when it cannot
// be queried, "KIND PATH is not a regular file", and "KIND PATH is N bytes, more than the M
// bytes such a file may hold" above limit, each a FileError. A kind whose files have a message of
// their own for a file that cannot be opened ("Failed to open image PATH") names its start.
uint64_t checkedFileSize(const std::filesystem::path& path, uint64_t limit, std::string_view kind,
                         std::string_view cannotOpen = "Failed to open");

// One file of a dataset, opened after checkedFileSize and read in order with ordinary reads. Its
// size is fixed at the open: a file cut short while the trainer reads it ends the read with
// "KIND PATH was cut short while it was read (N of M bytes)", where a mapping of it would end the
// trainer with a bus error. Skipped parts (the 2D points of a COLMAP images file) are never read,
// and the binary readers keep only a small window of the file in memory.
class DatasetFile {
 public:
  DatasetFile(const std::filesystem::path& path, uint64_t limit, std::string_view kind,
              std::string_view cannotOpen = "Failed to open");
  ~DatasetFile();
  DatasetFile(const DatasetFile&) = delete;
  DatasetFile& operator=(const DatasetFile&) = delete;

  // The size at the open.
  uint64_t size() const { return size_; }
  // The bytes not yet read or skipped, by the size at the open.
  uint64_t left() const { return size_ - offset_; }
  // The next `count` bytes, at most left(); throws when the file ends before them.
  void read(char* out, std::size_t count);
  // `count` bytes from `offset`, within the size at the open, wherever the reads have come to
  // (they go on from there); throws when the file ends before them.
  void readAt(uint64_t offset, char* out, std::size_t count);
  // Passes over the next `count` bytes, at most left(), unread.
  void skip(uint64_t count);
  // Everything not yet read.
  std::string readRest();
  // The file's bytes where a header reader asks, as readAt reads them (a file cut short since the
  // open throws), wherever the reads have come to (they go on from there).
  headread::FileHeadSource headSource() const;

 private:
  [[noreturn]] void failedRead(uint64_t offset, headread::FileRead read) const;

  std::string path_;
  std::string kind_;
  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t offset_ = 0;
};

// The whole content of a dataset file, read as DatasetFile reads it.
std::string readDatasetFile(const std::filesystem::path& path, uint64_t limit, std::string_view kind,
                            std::string_view cannotOpen = "Failed to open");

}  // namespace orvane
