/*
 * Checks a path, opens it, checks the open descriptor again, then serves bytes in order or by
 * offset within the size recorded at the open. Trouble with the file itself is thrown as a
 * FileError carrying its path, while a request beyond the recorded size is a caller's mistake and
 * throws std::logic_error. Both read and the source from headSource report a short read through
 * failedRead, so the message is the same on either way in.
 */
#include "orvane/data/dataset_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "orvane/protocol/format.h"
#include "platform/image-decode/refusal_reasons.h"

namespace orvane {

FileError fileError(const std::filesystem::path& path, std::string_view kind, const std::runtime_error& error) {
  return FileError(std::string(kind) + " " + messageText(path) + ": " + error.what());
}

uint64_t checkedFileSize(const std::filesystem::path& path, uint64_t limit, std::string_view kind,
                         std::string_view cannotOpen) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw FileError(std::string(cannotOpen) + " " + messageText(path));
  if (!S_ISREG(st.st_mode)) {
    // Named for what it is, in the words the app gives a picture that is one.
    const std::string_view what = imagedecode::fileKindName(st.st_mode);
    throw FileError(std::string(kind) + " " + messageText(path) + " is not a regular file" +
                    (what.empty() ? std::string() : ": it is " + std::string(what)));
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > limit) {
    throw FileError(std::string(kind) + " " + messageText(path) + " is " + std::to_string(size) +
                             " bytes, more than the " + std::to_string(limit) + " bytes such a file may hold");
  }
  return size;
}

DatasetFile::DatasetFile(const std::filesystem::path& path, uint64_t limit, std::string_view kind,
                         std::string_view cannotOpen)
    : path_(messageText(path)), kind_(kind) {
  checkedFileSize(path, limit, kind, cannotOpen);
  const std::string openFailure = std::string(cannotOpen) + " " + path_;
  // O_NONBLOCK: should the file have been swapped for a FIFO since the check, the open does not wait.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) throw FileError(openFailure);
  // The path may lead to another file since checkedFileSize looked at it, so type and size are
  // tested again on the descriptor. A constructor that throws runs no destructor, so a failure
  // here has to close fd_ itself.
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit) {
    ::close(fd_);
    throw FileError(openFailure);
  }
  size_ = static_cast<uint64_t>(st.st_size);
}

DatasetFile::~DatasetFile() { ::close(fd_); }

void DatasetFile::read(char* out, std::size_t count) {
  if (count > left()) throw std::logic_error("DatasetFile::read past the size at the open");
  readAt(offset_, out, count);
  // Moves only after readAt has returned, so a read that throws leaves the position where it was.
  offset_ += count;
}

void DatasetFile::readAt(uint64_t offset, char* out, std::size_t count) {
  // Compared by subtraction because offset + count could wrap round. With size_ 10, offset 8 and
  // count 3, the test is 3 > 2 and throws.
  if (offset > size_ || count > size_ - offset) throw std::logic_error("DatasetFile::readAt past the size at the open");
  const headread::FileRead read = headread::readFileAt(fd_, offset, {out, count});
  if (read.count < count) failedRead(offset, read);
}

headread::FileHeadSource DatasetFile::headSource() const {
  // The source holds the bare descriptor and the callback holds this, so the DatasetFile must
  // outlive it.
  return {fd_, size_, [this](uint64_t offset, std::size_t, headread::FileRead read) { failedRead(offset, read); }};
}

void DatasetFile::failedRead(uint64_t offset, headread::FileRead read) const {
  // A set error means the system refused the read; without one the file simply ended early. Asked
  // at offset 100 of a 500-byte file and given 20 bytes, the second message says 120 of 500.
  if (read.error != 0) throw FileError("Failed to read " + path_);
  throw FileError(kind_ + " " + path_ + " was cut short while it was read (" + std::to_string(offset + read.count) +
                  " of " + std::to_string(size_) + " bytes)");
}

void DatasetFile::skip(uint64_t count) {
  if (count > left()) throw std::logic_error("DatasetFile::skip past the size at the open");
  offset_ += count;
}

std::string DatasetFile::readRest() {
  std::string bytes(static_cast<std::size_t>(left()), '\0');
  read(bytes.data(), bytes.size());
  return bytes;
}

std::string readDatasetFile(const std::filesystem::path& path, uint64_t limit, std::string_view kind,
                            std::string_view cannotOpen) {
  DatasetFile file(path, limit, kind, cannotOpen);
  return file.readRest();
}

}  // namespace orvane
