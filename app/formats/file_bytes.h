// A whole file read into memory with ordinary reads. A mapping would spare the copy, but a mapped
// file that another program cuts short while it is read ends the whole app with a bus error; a
// read ends with an error that names the file.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace nimbrel {

class FileBytes {
 public:
  // Reads the file at `path` whole, as large as it was at the open. Throws PlatformError of domain
  // "POSIX" with the errno and "path: reason" when it cannot be opened, is not a regular file, or
  // cannot be read, and as readExactly when it ends early. An empty file gives empty bytes.
  explicit FileBytes(const std::string& path);

  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }

 private:
  struct Unmap {
    std::size_t size;
    void operator()(std::uint8_t* data) const;
  };
  std::unique_ptr<std::uint8_t, Unmap> data_;
  std::size_t size_ = 0;
};

// Fills all of `out` from the start of the open file `fd`, resuming after short reads. A file that ends
// first (cut short since its size was taken) throws PlatformError "POSIX" EIO, "path: the file was
// cut short while it was read (N of M bytes)"; a failed read its errno with "path: reason".
void readExactly(int fd, std::span<std::uint8_t> out, const std::string& path);

}  // namespace nimbrel
