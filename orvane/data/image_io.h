// Decoding, scaling, masking and premultiplying training images; writing evaluation renders as PNG.
//
// Decoding never applies an EXIF orientation: the pixels are taken as stored, which is how the
// cameras of a dataset were calibrated.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <vector>

#include "orvane/core/types.h"

namespace orvane {

// The size an image of width x height is decoded at: the longer side is brought down to
// maxResolution, then everything is multiplied by scale; never enlarged, never below 1x1.
// Single-precision arithmetic, as the trainer has always sized its images.
struct ImageSize {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};
ImageSize scaledImageSize(uint32_t width, uint32_t height, uint32_t maxResolution, float scale);

// Asked while a decode waits for its bytes, between a JPEG's scans and between bands of its rows:
// true ends the decode with DecodeStopped. The trainer asks whether its run was cancelled.
using StopRequested = std::function<bool()>;

// A decode ended by its StopRequested; no image and no fault of the file.
struct DecodeStopped : std::runtime_error {
  DecodeStopped() : std::runtime_error("The image decode was stopped") {}
};

// Decodes a JPEG, PNG or WebP file at its scaled size as RGBA8. An image with its own alpha keeps
// it (hasAlpha) and its colours arrive premultiplied by it; any other image gets alpha 255.
// alphaMode is transparent. A JPEG well above its scaled size is decoded reduced by the decoder
// (1/2, 1/4 or 1/8), then brought to that size. The file is read as every dataset file is
// (dataset_file.h), and its header weighed before any pixel is decoded (platform/image-decode): what
// the decode holds at its peak is reserved from the process's one decode budget before it starts,
// so a decode on another thread waits until this one is done. Throws std::runtime_error: "Failed
// to open image PATH", "Image PATH was cut short while it was read (N of M bytes)", "Failed to
// decode image PATH" (any other bytes, and data damaged or cut short), the budget's refusal, the
// refusal of a JPEG of too many scans, "Not enough memory to decode image PATH (W x H pixels, N
// bytes)"; DecodeStopped when stopRequested says so.
Image loadImageRgba(const std::filesystem::path& path, uint32_t maxResolution, float scale,
                    const StopRequested& stopRequested = {});

// As loadImageRgba, but colours stay straight (not premultiplied).
Image loadImageRgbaStraight(const std::filesystem::path& path, uint32_t maxResolution, float scale,
                            const StopRequested& stopRequested = {});

// The pixel size of an image file as stored, from its header alone. Throws as loadImageRgba.
ImageSize readImageSize(const std::filesystem::path& path);

// A resampled copy of width x height with the same hasAlpha and alphaMode.
Image resizeImage(const Image& image, uint32_t width, uint32_t height);

// The image's alpha becomes the mask's alpha (or its red channel when the mask has none), the
// mask stretched to the image's size. Colours are untouched.
void applyMask(Image& image, const std::filesystem::path& maskPath, const StopRequested& stopRequested = {});

// c = (c * a + 127) / 255 for every colour byte; nothing when the image has no alpha.
void premultiplyAlpha(Image& image);

// The image a dataset frame refers to: decoded at its scaled size, its mask applied and its
// colours premultiplied in transparent mode. Throws as loadImageRgba.
Image loadImage(const LoadImageRef& ref, const StopRequested& stopRequested = {});

// width x height words, red in the low byte.
std::vector<uint32_t> packedRgba(const Image& image);

// Writes premultiplied packed RGBA (red in the low byte) as a PNG, which stores straight colours,
// creating missing parent folders. Throws std::runtime_error on failure.
void savePngRgba(const std::filesystem::path& path, uint32_t width, uint32_t height,
                 const std::vector<uint32_t>& pixels);

}  // namespace orvane
