#include "app/formats/image_entry_metadata.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "platform/image-decode/image_chunks.h"
#include "platform/image-decode/image_header.h"

namespace nimbrel {

namespace {

using MetadataAnswer = headread::HeadAnswer<std::uint64_t>;
using imagedecode::ChunkStep;

constexpr std::array<std::uint8_t, 8> kPNGSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The file as the chunk walks read it: each chunk header read where it lies, and no more of them
// than the image header reader reads of a file (the bound counts the bytes read, as that reader's
// does, so metadata reaching past the bound's offset is still counted whole). Where the source
// holds only the file's first bytes and the walk asks past them, `needs` tells the bytes in all to
// hold.
class HeadBytes {
 public:
  explicit HeadBytes(headread::HeadSource& file) : file_(file) {}
  std::uint64_t size() const { return file_.fileBytes(); }
  std::string_view at(std::uint64_t offset, std::uint64_t count) {
    // Past the bound the walk finds no more headers: it ends there, as at the file's end.
    if (count > headread::kMostHeadReadBytes - std::min(readBytes_, headread::kMostHeadReadBytes)) return {};
    readBytes_ += count;
    buffer_.resize(static_cast<std::size_t>(count));
    const std::size_t got = file_.read(offset, buffer_);
    if (got < count && offset + count > file_.heldBytes() && file_.heldBytes() < file_.fileBytes()) {
      needs = std::min<std::uint64_t>(offset + count, file_.fileBytes());
    }
    return std::string_view(buffer_).substr(0, got);
  }
  std::uint64_t needs = 0;

 private:
  headread::HeadSource& file_;
  std::uint64_t readBytes_ = 0;
  std::string buffer_;
};

// Walks the chunks from `at` by `next`: `isPixels` and `isMetadata` sort a chunk's type. A chunk is
// counted once the walk has read the header after it, so what is counted was stepped past.
template <typename Next, typename Pixels, typename Metadata>
MetadataAnswer walk(HeadBytes& file, std::uint64_t at, Next next, Pixels isPixels, Metadata isMetadata) {
  std::uint64_t counted = 0;
  std::uint64_t pending = 0;  // the metadata chunk the walk is stepping over
  for (;;) {
    const ChunkStep chunk = next(file, at);
    if (chunk.kind == ChunkStep::Kind::fileEnds) {
      return file.needs != 0 ? MetadataAnswer::needs(file.needs) : MetadataAnswer::found(counted);
    }
    counted += pending;
    pending = 0;
    if (isPixels(chunk) || chunk.kind == ChunkStep::Kind::runsPast) return MetadataAnswer::found(counted);
    if (isMetadata(chunk)) pending = chunk.wholeBytes;
  }
}

}  // namespace

MetadataAnswer answerImageMetadata(headread::HeadSource& file) {
  HeadBytes bytes(file);
  const std::string_view start = bytes.at(0, std::min<std::uint64_t>(12, file.fileBytes()));
  if (bytes.needs != 0) return MetadataAnswer::needs(bytes.needs);
  const auto startsWith = [&](std::size_t offset, std::string_view text) {
    return start.size() >= offset + text.size() && start.substr(offset, text.size()) == text;
  };
  if (startsWith(0, std::string_view(reinterpret_cast<const char*>(kPNGSignature.data()), kPNGSignature.size()))) {
    return walk(
        bytes, kPNGSignature.size(), [](HeadBytes& b, std::uint64_t& at) { return imagedecode::nextPngChunk(b, at); },
        [](const ChunkStep& c) { return c.is("IDAT") || c.is("IEND"); },
        [](const ChunkStep& c) {
          return c.is("iCCP") || c.is("eXIf") || c.is("tEXt") || c.is("zTXt") || c.is("iTXt");
        });
  }
  if (startsWith(0, "RIFF") && startsWith(8, "WEBP")) {
    return walk(
        bytes, 12, [](HeadBytes& b, std::uint64_t& at) { return imagedecode::nextWebpChunk(b, at); },
        [](const ChunkStep& c) { return c.is("VP8 ") || c.is("VP8L") || c.is("ALPH") || c.is("ANMF"); },
        [](const ChunkStep& c) { return c.is("ICCP") || c.is("EXIF") || c.is("XMP "); });
  }
  return MetadataAnswer::found(0);
}

}  // namespace nimbrel
