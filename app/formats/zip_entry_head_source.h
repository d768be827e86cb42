// One zip entry's uncompressed bytes as a head reader asks for them: an entry stored without
// compression read where asked, so a header far into it costs the bytes asked for; a compressed one
// inflated on from where it stopped, in steps, only as far as the reader has asked, and held, so
// each byte is read and inflated once and bytes read again are not inflated again.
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
  // `step`: the least a compressed entry is inflated on by at once. The archive must outlive the
  // source.
  ZipEntryHeadSource(const SimpleZipArchive& archive, const std::string& name, std::uint64_t step);

  // The size the directory declares; a stream that ends before it gives fewer bytes where it ends,
  // as a file cut short would.
  std::uint64_t fileBytes() const override { return size_; }
  std::uint64_t heldBytes() const override { return size_; }
  std::size_t read(std::uint64_t offset, std::span<char> out) override;

 private:
  ZipEntryStream stream_;
  std::uint64_t step_;
  std::uint64_t size_;
  std::vector<std::uint8_t> inflated_;
  bool ended_ = false;  // the stream gave all it holds
};

}  // namespace nimbrel
