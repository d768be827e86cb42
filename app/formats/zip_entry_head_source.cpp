#include "app/formats/zip_entry_head_source.h"

#include <algorithm>
#include <utility>

#include "platform/head-read/head_answer.h"

namespace nimbrel {

ZipEntryHeadSource::ZipEntryHeadSource(const SimpleZipArchive& archive, std::string name, std::uint64_t firstRead)
    : archive_(archive),
      name_(std::move(name)),
      firstRead_(firstRead),
      size_(static_cast<std::uint64_t>(std::max<std::int64_t>(archive.entriesByName.at(name_).uncompressedSize, 0))),
      stored_(archive.entriesByName.at(name_).method == 0) {}

std::size_t ZipEntryHeadSource::read(std::uint64_t offset, std::span<char> out) {
  if (offset >= size_) return 0;
  const std::uint64_t end = offset + std::min<std::uint64_t>(out.size(), size_ - offset);
  if (stored_) {
    const std::optional<std::vector<std::uint8_t>> bytes =
        archive_.readStoredBytes(name_, offset, static_cast<std::size_t>(end - offset));
    std::copy(bytes->begin(), bytes->end(), out.data());
    return bytes->size();
  }
  if (end > inflated_.size() && !ended_) {
    const std::uint64_t wanted = headread::nextHeadBytes(inflated_.size(), end, firstRead_, size_, size_);
    inflated_ = archive_.readEntryHead(name_, static_cast<std::size_t>(wanted));
    ended_ = inflated_.size() < wanted;
  }
  if (offset >= inflated_.size()) return 0;
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(end, inflated_.size()) - offset);
  std::copy_n(inflated_.data() + offset, count, out.data());
  return count;
}

}  // namespace nimbrel
