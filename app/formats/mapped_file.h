// A whole file mapped read-only into memory, so large scenes are read without a copy.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace nimbrel {

class MappedFile {
 public:
  // Maps the file at `path`. Throws PlatformError of domain "POSIX" with the errno and
  // "path: reason" when it cannot be opened, is not a regular file, or cannot be mapped. An empty
  // file gives empty bytes.
  explicit MappedFile(const std::string& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace nimbrel
