#include "app/platform/image/image_size.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "app/base/file_system.h"
#include "app/base/path_text.h"
#include "app/platform/image/heif_planes.h"
#include "app/platform/image/image_format.h"
#include "platform/image-decode/byte_text.h"
#include "platform/image-decode/decode_peak.h"
#include "platform/image-decode/image_header.h"
#include "platform/image-decode/refusal_reasons.h"

namespace nimbrel::image {

namespace fs = std::filesystem;

ImageSizeError::ImageSizeError(Kind kind, fs::path file)
    : std::runtime_error(describe(kind, file)), kind_(kind), file_(std::move(file)) {}

ImageSizeError::ImageSizeError(Kind kind, fs::path file, const std::string& message)
    : std::runtime_error(message), kind_(kind), file_(std::move(file)) {}

std::string overBudgetDescription(const imagedecode::ImageHeader& header, std::uint64_t neededBytes,
                                  std::uint64_t budgetBytes) {
  return "larger than the app decodes: " + imagedecode::overBudgetText(header, neededBytes, budgetBytes) +
         " it decodes an image in.";
}

std::string describe(ImageSizeError::Kind kind, const fs::path& file) {
  std::string name = base::lastPathComponent(file);
  switch (kind) {
    case ImageSizeError::Kind::unreadable:
      return "Could not read image metadata for " + name + ".";
    case ImageSizeError::Kind::missingDimensions:
      return "Image dimensions are missing for " + name + ".";
    case ImageSizeError::Kind::tooLarge:
      return name + " is larger than the app decodes.";
  }
  return {};
}

namespace {

// A seekable stream as the header reader reads it: at any offset, up to its size at the start.
class StreamSource final : public headread::HeadSource {
 public:
  explicit StreamSource(std::istream& stream) : stream_(stream) {
    stream_.clear();
    stream_.seekg(0, std::ios::end);
    const std::streamoff end = stream_.tellg();
    size_ = (end > 0 && stream_) ? static_cast<std::uint64_t>(end) : 0;
  }
  std::uint64_t fileBytes() const override { return size_; }
  std::size_t read(std::uint64_t offset, std::span<char> out) override {
    stream_.clear();
    stream_.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
    if (!stream_) return 0;
    stream_.read(out.data(), static_cast<std::streamsize>(out.size()));
    return static_cast<std::size_t>(std::max<std::streamsize>(stream_.gcount(), 0));
  }
  std::uint64_t heldBytes() const override { return fileBytes(); }

 private:
  std::istream& stream_;
  std::uint64_t size_ = 0;
};

struct Failure {
  ImageSizeError::Kind kind;
  std::string message{};
  ImageSize size{};
  std::string reason{};
  std::uint32_t bitsPerSample = 0;
};
[[noreturn]] void unreadable() { throw Failure{ImageSizeError::Kind::unreadable}; }

// What the user is told of an image unreadable for a known reason.
std::string unreadableText(const fs::path& file, std::string_view reason) {
  return base::lastPathComponent(file) + " is not an image the app reads: " + std::string(reason) + ".";
}

[[noreturn]] void unreadable(const fs::path& file, std::string_view reason) {
  if (reason.empty()) unreadable();
  throw Failure{ImageSizeError::Kind::unreadable, unreadableText(file, reason), {}, std::string(reason)};
}

// The decoder's header reader answers from the file, seeking past its metadata, so its answer is
// the whole file's wherever the header lies. A picture whose decode holds more than the budget is
// refused as every decoder refuses it, by the same count; a refusal keeps the reader's reason.
ImageSize probedSize(headread::HeadSource& source, const fs::path& file) {
  const imagedecode::ImageHeaderAnswer answer = imagedecode::answerImageHeader(source);
  if (answer.kind != imagedecode::ImageHeaderAnswer::Kind::value) unreadable(file, answer.reason);
  const imagedecode::ImageHeader& header = answer.value;
  const std::uint64_t needed = imagedecode::storedSizeDecodeBytes(header, source.fileBytes());
  if (needed > imagedecode::kDecodeBudgetBytes) {
    throw Failure{ImageSizeError::Kind::tooLarge,
                  base::lastPathComponent(file) + " is " +
                      overBudgetDescription(header, needed, imagedecode::kDecodeBudgetBytes),
                  ImageSize{header.width, header.height},
                  {},
                  header.bitsPerChannel};
  }
  return ImageSize{header.width, header.height};
}

// The stored size from the primary picture's 'ispe', read from the file's boxes (heif_planes.h):
// the meta box, never the coded data. A picture whose boxes cannot be read has no size, for the
// reason the walk gives ("a box runs past its end").
ImageSize heifSize(headread::HeadSource& source, const fs::path& file) {
  const headread::HeadAnswer<HeifBoxes> boxes = readHeifBoxes(source);
  if (boxes.kind != headread::HeadAnswer<HeifBoxes>::Kind::value) unreadable(file, boxes.reason);
  return ImageSize{boxes.value.width, boxes.value.height};
}

ImageSize readStoredSize(headread::HeadSource& source, const fs::path& file) {
  if (source.fileBytes() == 0) unreadable(file, imagedecode::kEmptyFileReason);
  std::array<char, 16> head{};
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(head.size(), source.fileBytes()));
  if (source.read(0, std::span(head.data(), count)) != count) unreadable();
  const std::optional<ImageFormat> format =
      imageFormatOf(std::span(reinterpret_cast<const std::uint8_t*>(head.data()), count));
  if (!format) unreadable();
  switch (*format) {
    case ImageFormat::jpeg:
    case ImageFormat::png:
    case ImageFormat::webp: return probedSize(source, file);
    case ImageFormat::heif: return heifSize(source, file);
  }
  unreadable();
}

ImageSize sizeFrom(headread::HeadSource& source, const fs::path& file) {
  ImageSize size;
  try {
    size = readStoredSize(source, file);
  } catch (const Failure& failure) {
    if (failure.message.empty()) throw ImageSizeError(failure.kind, file);
    ImageSizeError error(failure.kind, file, failure.message);
    error.width = failure.size.width;
    error.height = failure.size.height;
    error.bitsPerSample = failure.bitsPerSample;
    if (failure.kind == ImageSizeError::Kind::tooLarge) error.limitBytes = imagedecode::kDecodeBudgetBytes;
    error.reason = failure.reason;
    throw error;
  }
  if (size.width < 1 || size.height < 1) {
    throw ImageSizeError(ImageSizeError::Kind::missingDimensions, file);
  }
  return size;
}

}  // namespace

std::string notAFileReason(const fs::path& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return {};
  return std::string(imagedecode::notAFileReason(status.st_mode));
}

ImageSize readImageSize(std::istream& stream, const fs::path& file) {
  StreamSource source(stream);
  return sizeFrom(source, file);
}

ImageSize readImageSize(const fs::path& file) {
  // Opened without waiting and then looked at, so a FIFO put in its place cannot hold the open.
  int fd = -1;
  try {
    fd = base::openRegularFileForReading(file);
  } catch (const std::system_error&) {
    const std::string reason = notAFileReason(file);
    if (reason.empty()) throw ImageSizeError(ImageSizeError::Kind::unreadable, file);
    ImageSizeError error(ImageSizeError::Kind::unreadable, file, unreadableText(file, reason));
    error.reason = reason;
    throw error;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } const closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0) throw ImageSizeError(ImageSizeError::Kind::unreadable, file);
  headread::FileHeadSource source(fd, static_cast<std::uint64_t>(status.st_size));
  return sizeFrom(source, file);
}

}  // namespace nimbrel::image
