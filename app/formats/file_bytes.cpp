#include "app/formats/file_bytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "app/base/file_system.h"
#include "app/platform/errors/platform_error.h"

namespace nimbrel {

namespace {

PlatformError posixError(int error, const std::string& path) {
  return PlatformError("POSIX", error, path + ": " + std::strerror(error));
}

// The file's bytes as a head reader asks for them, each held once it is read: `holdThrough(n)` makes
// the file's first n bytes available and returns them; n only grows. So the bytes the head read
// are not read again for the content after it.
template <typename HoldThrough>
class HoldingSource final : public headread::HeadSource {
 public:
  HoldingSource(std::uint64_t fileSize, HoldThrough& holdThrough, std::span<const std::uint8_t> held = {})
      : fileSize_(fileSize), holdThrough_(holdThrough), held_(held) {}
  std::uint64_t fileBytes() const override { return fileSize_; }
  std::uint64_t heldBytes() const override { return fileSize_; }
  std::size_t read(std::uint64_t offset, std::span<char> out) override {
    if (offset >= fileSize_) return 0;
    const std::uint64_t end = offset + std::min<std::uint64_t>(out.size(), fileSize_ - offset);
    if (end > held_.size()) held_ = holdThrough_(end);
    const auto count = static_cast<std::size_t>(end - offset);
    std::copy_n(held_.data() + offset, count, out.data());
    return count;
  }
  std::span<const std::uint8_t> held() const { return held_; }

 private:
  std::uint64_t fileSize_;
  HoldThrough& holdThrough_;
  std::span<const std::uint8_t> held_;
};

// The length of the part `declared` asks for of a file of `fileSize` bytes.
template <typename HoldThrough>
std::uint64_t declaredLength(std::uint64_t fileSize, const DeclaredBytes& declared, HoldThrough holdThrough,
                             std::span<const std::uint8_t> heldBefore = {}) {
  HoldingSource<HoldThrough> source(fileSize, holdThrough, heldBefore);
  const DeclaredAnswer answer = declared(source);
  const std::uint64_t held = source.held().size();
  if (answer.kind != DeclaredAnswer::Kind::value) return held;
  // A header declaring more than the file holds is refused as cut short from what is held: the
  // rest of the file could not change that, so it is not read.
  if (answer.value > fileSize && held > 0) return held;
  const std::uint64_t through = answer.value >= fileSize ? fileSize : answer.value + 1;
  if (through > held) holdThrough(through);
  return through;
}

// A read that ended before `offset + asked`, in readExactly's words.
[[noreturn]] void throwShortRead(std::uint64_t offset, std::size_t asked, headread::FileRead read,
                                 const std::string& path) {
  if (read.error != 0) throw posixError(read.error, path);
  throw PlatformError("POSIX", EIO, path + ": the file was cut short while it was read (" +
                                        std::to_string(offset + read.count) + " of " +
                                        std::to_string(offset + asked) + " bytes)");
}

}  // namespace

void readExactly(int fd, std::uint64_t offset, std::span<std::uint8_t> out, const std::string& path) {
  const headread::FileRead read = headread::readFileAt(fd, offset, {reinterpret_cast<char*>(out.data()), out.size()});
  if (read.count < out.size()) throwShortRead(offset, out.size(), read, path);
}

OpenedFile::OpenedFile(const std::string& path) : path_(path) {
  try {
    fd_ = base::openRegularFileForReading(path);
  } catch (const std::system_error& e) {
    const bool posix = e.code().category() == std::generic_category();
    throw PlatformError("POSIX", posix ? e.code().value() : EINVAL, path + ": " + e.code().message());
  }
  struct stat info {};
  if (::fstat(fd_, &info) != 0) {
    const int error = errno;
    ::close(fd_);
    throw posixError(error, path);
  }
  size_ = static_cast<std::uint64_t>(info.st_size);
}

OpenedFile::~OpenedFile() { ::close(fd_); }

void OpenedFile::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  readExactly(fd_, offset, out, path_);
}

headread::FileHeadSource OpenedFile::headSource() const {
  return {fd_, size_, [this](std::uint64_t offset, std::size_t asked, headread::FileRead read) {
            throwShortRead(offset, asked, read, path_);
          }};
}

DeclaredBytes::HeadReader DeclaredBytes::counted(HeaderCount count) {
  return [count = std::move(count)](headread::HeadSource& file) {
    std::vector<std::uint8_t> head;
    for (;;) {
      const std::uint64_t wanted = count(head);
      // A count past the file's end is answered from the head held: the readers refuse it there.
      if (wanted > file.fileBytes() && !head.empty()) return DeclaredAnswer::found(wanted);
      const std::uint64_t through = wanted >= file.fileBytes() ? file.fileBytes() : wanted + 1;
      if (through <= head.size()) return DeclaredAnswer::found(wanted);
      const std::size_t held = head.size();
      head.resize(static_cast<std::size_t>(through));
      head.resize(held + file.read(held, {reinterpret_cast<char*>(head.data() + held), head.size() - held}));
      if (head.size() < through) return DeclaredAnswer::found(wanted);
    }
  };
}

FileBytes::FileBytes(const std::string& path) {
  const OpenedFile file(path);
  fileSize_ = file.size();
  holdWhole(file);
}

FileBytes::FileBytes(const std::string& path, const DeclaredBytes& declared) : FileBytes(OpenedFile(path), declared) {}

FileBytes::FileBytes(const OpenedFile& file, const DeclaredBytes& declared) : fileSize_(file.size()) {
  holdDeclared(file, declared);
}

void FileBytes::holdDeclared(const OpenedFile& file, const DeclaredBytes& declared) {
  // The header window held may reach past a short declared content; only the part is shown.
  size_ = static_cast<std::size_t>(declaredLength(
      fileSize_, declared,
      [&](std::uint64_t count) {
        holdThrough(file, count);
        return held();
      },
      held()));
}

void FileBytes::holdWhole(const OpenedFile& file) {
  holdThrough(file, fileSize_);
  size_ = static_cast<std::size_t>(fileSize_);
}

void FileBytes::holdWhatIsRead(const OpenedFile& file, const std::function<void(headread::HeadSource&)>& read) {
  auto hold = [&](std::uint64_t count) {
    holdThrough(file, count);
    return held();
  };
  HoldingSource<decltype(hold)> source(fileSize_, hold, held());
  read(source);
  size_ = held().size();
}

void FileBytes::holdThrough(const OpenedFile& file, std::uint64_t count) {
  const std::size_t had = held().size();
  if (count <= had) return;
  const auto length = static_cast<std::size_t>(count);
  // Memory of its own rather than the heap's, so large pages can back it: a scene of hundreds of
  // megabytes then costs a few hundred page faults instead of one for every 4 KiB.
  void* memory = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw posixError(errno, file.path());
  std::unique_ptr<std::uint8_t, Unmap> grown(static_cast<std::uint8_t*>(memory), Unmap{length});
  ::madvise(memory, length, MADV_HUGEPAGE);  // a hint: without it the read is the same, only slower
  if (had > 0) std::memcpy(grown.get(), data_.get(), had);
  file.read(had, {grown.get() + had, length - had});
  data_ = std::move(grown);
  size_ = length;
}

void FileBytes::Unmap::operator()(std::uint8_t* data) const { ::munmap(data, size); }

std::span<const std::uint8_t> declaredPart(std::span<const std::uint8_t> whole, const DeclaredBytes& declared) {
  const auto prefix = [&](std::uint64_t count) { return whole.first(static_cast<std::size_t>(count)); };
  return prefix(declaredLength(whole.size(), declared, prefix));
}

}  // namespace nimbrel
