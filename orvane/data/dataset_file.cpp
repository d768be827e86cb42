#include "orvane/data/dataset_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "orvane/protocol/format.h"

namespace orvane {

uint64_t checkedFileSize(const std::filesystem::path& path, uint64_t limit, std::string_view kind) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("Failed to open " + messageText(path));
  if (!S_ISREG(st.st_mode)) {
    throw std::runtime_error(std::string(kind) + " " + messageText(path) + " is not a regular file");
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > limit) {
    throw std::runtime_error(std::string(kind) + " " + messageText(path) + " is " + std::to_string(size) +
                             " bytes, more than the " + std::to_string(limit) + " bytes such a file may hold");
  }
  return size;
}

DatasetFile::DatasetFile(const std::filesystem::path& path, uint64_t limit, std::string_view kind) {
  checkedFileSize(path, limit, kind);
  // O_NONBLOCK: should the file have been swapped for a FIFO since the check, the open does not wait.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw std::runtime_error("Failed to open " + messageText(path));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit) {
    ::close(fd);
    throw std::runtime_error("Failed to open " + messageText(path));
  }
  size_ = static_cast<std::size_t>(st.st_size);
  if (size_ > 0) {
    data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data_ == MAP_FAILED) {
      data_ = nullptr;
      ::close(fd);
      throw std::runtime_error("Failed to read " + messageText(path) + " (" + std::to_string(size_) + " bytes)");
    }
  }
  ::close(fd);
}

DatasetFile::~DatasetFile() {
  if (data_) ::munmap(data_, size_);
}

}  // namespace orvane
