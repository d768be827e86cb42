// The formats both programs decode, told apart by their signatures alone. The signature decides
// which codec sees a file before any codec runs; bytes of any other format reach none (the system's
// image libraries hold readers for many more, DICOM and GDAL among them, that abort or leave
// temporary files on bytes made for them).
#pragma once

#include <optional>
#include <string_view>

namespace imagedecode {

enum class ImageFormat { jpeg, png, webp };

// The format whose signature `head` (the file's first bytes, 12 are enough) begins with; none for
// any other bytes.
std::optional<ImageFormat> imageFormatOf(std::string_view head);

}  // namespace imagedecode
