// Decoding JPEG, PNG, WebP and HEIF/HEIC files into an Image, in two modes:
//
// - straight: the pixels as stored (no orientation tag applied, no colour management), always
//   RGBA8 with straight alpha: 16-bit samples become 8-bit, grey becomes RGB, a missing alpha
//   becomes 255. Data files such as the images inside splat archives need exactly their bytes.
// - oriented: the picture as a person sees it: the orientation recorded in the file (EXIF for
//   JPEG, PNG and WebP; the HEIF transforms for HEIC) is applied to the pixels. Grey stays grey,
//   colour stays RGB, alpha stays RGBA, always 8-bit. Used for prepared photos and masks.
//
// Both modes read the header first and refuse, before any pixel is decoded, an image whose decode
// would hold more than the byte budget (platform/image-decode's kDecodeBudgetBytes): the file's
// bytes, what the codec holds for the picture in its channels and depth and its working memory,
// and the app's 8-bit image beside it (an upright picture is turned as it is copied into it). That
// count is reserved from the process's one decode budget (decode_budget.h) before the decode
// starts and held until the image is made: a decode at the same time on another thread waits for
// it, asking DecodeLimits::stopRequested while it waits. JPEG, PNG
// and WebP go to the decoder both programs share (platform/image-decode), HEIF to libheif, chosen
// by signature (image_format.h); any other bytes, and data damaged or cut short, are unreadable. A
// JPEG of more scans than the decoder takes is refused. The overloads taking a path read the file
// whole, as large as it was at the open: one cut short while it is read, or larger than the codecs
// take (2^31 - 1 bytes), is refused with a message that names it, and so is a picture over the
// budget or of too many scans.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>

#include "app/platform/image/image.h"
#include "app/platform/image/image_size.h"
#include "platform/head-read/head_source.h"
#include "platform/image-decode/decode_budget.h"
#include "platform/image-decode/image_header.h"

namespace nimbrel::image {

struct DecodeLimits {
  // A caller's own, narrower count of pixels (a splat archive's images hold what its splats can
  // use); none by default, the byte budget alone holds.
  std::uint64_t maximumPixelCount = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t maximumBytes = imagedecode::kDecodeBudgetBytes;
  // Asked while the decode waits for its bytes, between a JPEG's scans and bands of its rows: true
  // ends the decode (Kind::stopped).
  std::function<bool()> stopRequested{};
};

class ImageDecodeError : public std::runtime_error {
 public:
  enum class Kind {
    unreadable,    // not a JPEG, PNG, WebP or HEIF image, or its data is broken
    tooLarge,      // its decode would hold more than the budget (or more pixels than the caller's count)
    tooManyScans,  // a JPEG of more scans than the decoder takes
    stopped,       // DecodeLimits::stopRequested said so
  };
  ImageDecodeError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }
  // For unreadable, when it is known why: the header reader's reason ("the JPEG has no frame
  // header ..."), the codec's ("its image data is damaged or cut short"), or what the file is ("the
  // file is empty", "it is a folder").
  std::string reason;
  // For tooLarge: the stored size, the depth of its samples in bits (0 when not known) and the
  // budget it is over.
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::uint32_t bitsPerSample = 0;
  std::uint64_t limitBytes = 0;

 private:
  Kind kind_;
};

Image decodeImageStraight(std::span<const std::uint8_t> bytes, const DecodeLimits& limits = {});
Image decodeImageStraight(const std::filesystem::path& file, const DecodeLimits& limits = {});
// The decode of bytes whose reservation from the process's budget (`reserved`, which it keeps until
// the image is made) its caller made before it read them, for the count straightDecodeBytes gave
// with the bytes themselves: a packed file's reader reserves an entry with its decode before it
// unpacks it. Bytes that weigh more than was reserved are unreadable: they are not the picture
// their head declared.
Image decodeImageStraight(std::span<const std::uint8_t> bytes, imagedecode::DecodeBudget::Reservation reserved,
                          const DecodeLimits& limits = {});

// What a straight decode of an image file holds, weighed from the bytes its header reader's walk
// asks of `file` (a whole file open, or a prefix with the whole's size), as the decode counts it
// against its budget, so a reader of a packed file (a SOG's zip entries) weighs an image before it
// unpacks it whole: the stored size and what the decode holds but the file's own bytes. Answered
// through the one head contract: the weight; from a prefix too short for the header reader to
// answer as the whole file would, the file's first bytes it needs in all (a JPEG's segments or an
// extended WebP's chunks before its picture's may be long); or a refusal with the decode's own
// reason, as the decode would refuse before decoding (a header it cannot read, a picture over
// `limits`), whose ImageDecodeError itself `error` receives when given (its kind: unreadable or
// tooLarge).
struct HeadWeight {
  ImageSize size{};
  std::uint64_t decodeBytes = 0;
};
using HeadWeightAnswer = headread::HeadAnswer<HeadWeight>;
HeadWeightAnswer weighImageHead(headread::HeadSource& file, const DecodeLimits& limits = {},
                                std::exception_ptr* error = nullptr);

// The same for a whole file in memory: what its straight decode holds but its own bytes.
std::uint64_t straightDecodeBytes(std::span<const std::uint8_t> bytes, const DecodeLimits& limits = {});

// The stored width and height from the header of a whole file in memory, wherever the header lies.
// Throws ImageDecodeError (unreadable, with the header reader's reason).
ImageSize storedImageSize(std::span<const std::uint8_t> bytes);

Image decodeImageOriented(std::span<const std::uint8_t> bytes, const DecodeLimits& limits = {});
Image decodeImageOriented(const std::filesystem::path& file, const DecodeLimits& limits = {});

}  // namespace nimbrel::image
