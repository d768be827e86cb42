/*
 * Answers a read in two ways after clipping it to the declared size: a stored entry is read
 * straight from the stream, while a compressed one is copied from a buffer that holds the entry
 * from its first byte. The buffer's length therefore doubles as the place where inflation goes on.
 */
#include "app/formats/zip_entry_head_source.h"

#include <algorithm>


namespace nimbrel {

ZipEntryHeadSource::ZipEntryHeadSource(const SimpleZipArchive& archive, const std::string& name,
                                       std::uint64_t step)
    : stream_(archive, name),
      step_(step),
      size_(static_cast<std::uint64_t>(std::max<std::int64_t>(archive.entriesByName.at(name).uncompressedSize, 0))) {}

std::size_t ZipEntryHeadSource::read(std::uint64_t offset, std::span<char> out) {
  if (offset >= size_) return 0;
  // The check above keeps the subtraction from wrapping.
  const std::uint64_t end = offset + std::min<std::uint64_t>(out.size(), size_ - offset);
  if (stream_.stored()) {
    return stream_.readStored(
        offset, std::span(reinterpret_cast<std::uint8_t*>(out.data()), static_cast<std::size_t>(end - offset)));
  }
  if (end > inflated_.size() && !ended_) {
    const std::uint64_t held = inflated_.size();
    // Inflation goes on from where it stopped, so a step past what is asked costs no byte twice.
    const std::uint64_t wanted = std::min(std::max(end, held + step_), size_);
    inflated_.resize(static_cast<std::size_t>(wanted));
    const std::size_t made = stream_.inflateNext(std::span(inflated_).subspan(static_cast<std::size_t>(held)));
    inflated_.resize(static_cast<std::size_t>(held) + made);
    // Fewer bytes than wanted means the stream is spent; later reads then serve only what is held.
    ended_ = inflated_.size() < wanted;
  }
  if (offset >= inflated_.size()) return 0;
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(end, inflated_.size()) - offset);
  std::copy_n(inflated_.data() + offset, count, out.data());
  return count;
}

}  // namespace nimbrel
