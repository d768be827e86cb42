// One zip entry's uncompressed bytes as a head reader asks for them: an entry stored without
// compression read where asked, so a header far into it costs the bytes asked for; a compressed one
// inflated from its start only as far as the reader has asked, each growth by the one policy
// (headread::nextHeadBytes), and held, so bytes read again are not inflated again.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/formats/zip_archive.h"
#include "platform/head-read/head_source.h"

namespace nimbrel {

class ZipEntryHeadSource final : public headread::HeadSource {
 public:
  // `firstRead`: the least inflated at the first read. The archive must outlive the source.
  ZipEntryHeadSource(const SimpleZipArchive& archive, std::string name, std::uint64_t firstRead);

  // The size the directory declares; a stream that ends before it gives fewer bytes where it ends,
  // as a file cut short would.
  std::uint64_t fileBytes() const override { return size_; }
  std::uint64_t heldBytes() const override { return size_; }
  std::size_t read(std::uint64_t offset, std::span<char> out) override;

 private:
  const SimpleZipArchive& archive_;
  std::string name_;
  std::uint64_t firstRead_;
  std::uint64_t size_;
  std::vector<std::uint8_t> inflated_;
  bool stored_;
  bool ended_ = false;  // the stream gave all it holds
};

}  // namespace nimbrel
