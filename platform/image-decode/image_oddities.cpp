/*
 * Builds test pictures in memory as byte strings, with the codecs' encoders, chunk by chunk with
 * zlib, or as hand-written headers. An encoder or chunk writer makes a whole picture, and small
 * splice helpers then insert extra segments or chunks at a marker or a fixed offset. imageOddities
 * and longHeadedPictures gather the results with a file name and the size they declare. Pixels
 * come from fixed arithmetic or a fixed seed, and no state is kept between calls.
 */
#include "platform/image-decode/image_oddities.h"

#include <cstdio>  // jpeglib.h names FILE
#include <jpeglib.h>
#include <webp/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <stdexcept>

namespace imagedecode::testing {
namespace {

// What encodeJpeg varies. The defaults give a baseline YCbCr picture without restarts; a non-empty
// script replaces the scans `progressive` would set up.
struct JpegForm {
  int components = 3;
  J_COLOR_SPACE input = JCS_RGB;
  J_COLOR_SPACE stored = JCS_YCbCr;
  bool progressive = false;
  int restartRows = 0;
  std::vector<jpeg_scan_info> script{};
};

// The order of the libjpeg calls matters: jpeg_set_defaults reads the input colour space,
// jpeg_set_colorspace resets the sampling factors that are then overridden, and
// jpeg_simple_progression builds its scans from the components. The standard error manager ends
// the process on a fatal error, such as a zero width.
std::string encodeJpeg(std::uint32_t width, std::uint32_t height, const JpegForm& form) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // Given a null buffer, the library allocates and grows one itself. `out` and `size` are final
  // only after jpeg_finish_compress, and the buffer is then the caller's to free.
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = form.components;
  info.in_color_space = form.input;
  jpeg_set_defaults(&info);
  jpeg_set_colorspace(&info, form.stored);
  // Every component at full resolution, so a picture of any size is coded the same way.
  for (int c = 0; c < info.num_components; ++c) info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
  if (form.progressive) jpeg_simple_progression(&info);
  if (!form.script.empty()) {
    info.scan_info = form.script.data();
    info.num_scans = static_cast<int>(form.script.size());
  }
  info.restart_in_rows = form.restartRows;
  jpeg_start_compress(&info, TRUE);
  std::vector<JSAMPLE> row(std::size_t{width} * static_cast<std::size_t>(form.components));
  while (info.next_scanline < height) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < form.components; ++c) {
        // A ramp of 7 a column, 5 a row and 60 a component, wrapping at 256: column 10, row 4,
        // component 2 gives 70 + 20 + 120 = 210.
        row[x * static_cast<std::uint32_t>(form.components) + static_cast<std::uint32_t>(c)] =
            static_cast<JSAMPLE>((x * 7 + info.next_scanline * 5 + static_cast<std::uint32_t>(c) * 60) % 256);
      }
    }
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  std::free(out);
  return bytes;
}

// The bytes with `inserted` placed right after the start-of-image marker.
std::string afterStart(std::string jpeg, const std::string& inserted) {
  jpeg.insert(2, inserted);
  return jpeg;
}

// The bytes with `inserted` placed just before the first frame header.
std::string beforeFrame(std::string jpeg, const std::string& inserted) {
  // A plain byte search, not a walk over segments, so no data ahead of the frame header may hold
  // FF C0 (baseline) or FF C2 (progressive).
  for (std::size_t i = 2; i + 1 < jpeg.size(); ++i) {
    const auto marker = static_cast<unsigned char>(jpeg[i + 1]);
    if (jpeg[i] == '\xFF' && (marker == 0xC0 || marker == 0xC2)) {
      jpeg.insert(i, inserted);
      return jpeg;
    }
  }
  throw std::logic_error("no frame header");
}

std::string pngOf(const cv::Mat& picture) {
  std::vector<std::uint8_t> bytes;
  if (!cv::imencode(".png", picture, bytes)) throw std::logic_error("PNG encode failed");
  return {bytes.begin(), bytes.end()};
}

// Appends a whole chunk to `png`. The length counts the data alone while the CRC covers type and
// data, so an empty chunk still takes 12 bytes.
void putChunk(std::string& png, const std::string& type, const std::string& data) {
  const auto be32 = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<char>(v >> shift & 0xFF));
  };
  be32(static_cast<std::uint32_t>(data.size()));
  const std::string body = type + data;
  png += body;
  be32(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

std::string deflated(const std::string& rows) {
  // packedSize goes in as the buffer's capacity, zlib's worst case for this input, and comes out
  // as the bytes written, to which the string is then cut.
  uLongf packedSize = compressBound(static_cast<uLong>(rows.size()));
  std::string packed(packedSize, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(rows.data()),
           static_cast<uLong>(rows.size()));
  packed.resize(packedSize);
  return packed;
}

// A palette PNG of four colours, one of them transparent, which OpenCV cannot write.
std::string palettePng(std::uint32_t width, std::uint32_t height) {
  std::string png("\x89PNG\r\n\x1A\n", 8);
  std::string header;
  for (std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<char>(v >> shift & 0xFF));
  }
  // Bit depth 8, colour type 3 (palette), no interlace. The explicit length keeps the zero bytes,
  // at which a plain C string would end.
  header += std::string("\x08\x03\x00\x00\x00", 5);
  putChunk(png, "IHDR", header);
  putChunk(png, "PLTE", std::string("\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF\x80\x80\x80", 12));
  // Alphas of the first three entries: opaque, about half, fully transparent. The fourth has none
  // and so is opaque by PNG's rule.
  putChunk(png, "tRNS", std::string("\xFF\x80\x00", 3));
  std::string rows;
  for (std::uint32_t y = 0; y < height; ++y) {
    rows.push_back('\0');
    for (std::uint32_t x = 0; x < width; ++x) rows.push_back(static_cast<char>((x + y) % 4));
  }
  putChunk(png, "IDAT", deflated(rows));
  putChunk(png, "IEND", "");
  return png;
}

// Alpha varies with the colours, as the pattern runs over all four channels: 39, 91, 143 for the
// first three pixels. The encoder allocates `out`, so WebPFree must release it.
std::string webpWithAlpha(int width, int height, bool lossless) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width * height * 4));
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 13 % 251);
  std::uint8_t* out = nullptr;
  const std::size_t size = lossless ? WebPEncodeLosslessRGBA(rgba.data(), width, height, width * 4, &out)
                                    : WebPEncodeRGBA(rgba.data(), width, height, width * 4, 80, &out);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return bytes;
}

// `count` bytes of segments with marker `marker` (FF xx), each at most 65535 bytes long.
std::string segments(char marker, std::size_t count) {
  std::string out;
  // A length counts its own two bytes but not the marker, so a segment takes length + 2. For
  // 100000 the first takes 65537 and the second, of length 34461, the remaining 34463. A remainder
  // below 4 cannot hold marker and length and is dropped: 65540 yields 65537 bytes.
  while (count >= 4) {
    const std::size_t length = std::min<std::size_t>(65535, count - 2);
    const std::size_t data = length < 2 ? 0 : length - 2;
    out += '\xFF';
    out += marker;
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length & 0xFF));
    out.append(data, 'x');
    count -= length + 2;
  }
  return out;
}

// The bytes with `inserted` placed just before the first scan.
std::string beforeScan(std::string jpeg, const std::string& inserted) {
  const std::size_t scan = jpeg.find("\xFF\xDA");
  if (scan == std::string::npos) throw std::logic_error("no scan");
  jpeg.insert(scan, inserted);
  return jpeg;
}

std::string losslessNoiseWebp(int side) {
  cv::Mat noise(side, side, CV_8UC4);
  // The fixed seed repeats the same noise. The upper bound is exclusive, so values run from 1 to
  // 255 and no pixel is fully transparent.
  cv::RNG(11).fill(noise, cv::RNG::UNIFORM, 1, 256);
  std::vector<std::uint8_t> bytes;
  if (!cv::imencode(".webp", noise, bytes, {cv::IMWRITE_WEBP_QUALITY, 101})) throw std::logic_error("WebP encode failed");
  return {bytes.begin(), bytes.end()};
}

// An RGB PNG with a text chunk of `textBytes` and then a transparency chunk before its data.
std::string transparentAfterText(std::uint32_t width, std::uint32_t height, std::size_t textBytes) {
  const std::string plain = pngOf(cv::Mat(static_cast<int>(height), static_cast<int>(width), CV_8UC3, cv::Scalar(10, 20, 30)));
  // Signature 8, length and type 8, header data 13, CRC 4: the next chunk starts at offset 33.
  const std::size_t afterHeader = 8 + 8 + 13 + 4;
  std::string chunks;
  putChunk(chunks, "tEXt", "Comment" + std::string(1, '\0') + std::string(textBytes, 'y'));
  // The key is 16 bits a channel in RGB order. 30, 20, 10 is the fill colour above, which OpenCV
  // takes blue first, so the whole picture is transparent.
  putChunk(chunks, "tRNS", std::string("\0\x1E\0\x14\0\x0A", 6));
  return plain.substr(0, afterHeader) + chunks + plain.substr(afterHeader);
}

// An extended WebP: its header, an ICC profile of `profileBytes`, then a lossless picture's chunk.
std::string webpWithProfile(int width, int height, std::size_t profileBytes) {
  const std::string plain = webpWithAlpha(width, height, true);  // RIFF, size, WEBP, VP8L chunk
  const auto le = [](std::string& b, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
  };
  // The VP8X payload is 10 bytes: 4 of flags, then width and height less one in 24 bits each, 36
  // and 20 for 37 x 21.
  std::string body = "WEBPVP8X";
  le(body, 10, 4);
  body += std::string("\x30\0\0\0", 4);  // ICC profile and alpha
  le(body, static_cast<std::uint32_t>(width - 1), 3);
  le(body, static_cast<std::uint32_t>(height - 1), 3);
  body += "ICCP";
  le(body, static_cast<std::uint32_t>(profileBytes), 4);
  // Chunks are padded to an even length, but the recorded size leaves the pad out: a profile of 5
  // bytes records 5 and takes 6.
  body += std::string(profileBytes + (profileBytes & 1), 'z');
  body += plain.substr(12);
  std::string riff = "RIFF";
  le(riff, static_cast<std::uint32_t>(body.size()), 4);
  return riff + body;
}

// Where each pass of a PNG's rows starts and how far it steps: Adam7's seven when interlaced,
// every pixel in one pass otherwise.
struct Pass {
  std::uint32_t x0, y0, dx, dy;
};

std::vector<Pass> rowPasses(bool interlaced) {
  if (!interlaced) return {{0, 0, 1, 1}};
  // The order is that of the rows in the file. In an 8 x 8 tile the passes hold 1, 1, 2, 4, 8, 16
  // and 32 pixels, 64 in all, so none is repeated or missed.
  return {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
}

}  // namespace

std::vector<Oddity> longHeadedPictures() {
  constexpr std::uint32_t w = 37, h = 21;
  return {
      {"lossless-noise.webp", losslessNoiseWebp(512), 512, 512},
      {"metadata-17MiB.jpg", afterStart(baselineJpeg(w, h), segments('\xE1', std::size_t{17} << 20)), w, h},
      {"progressive-comment-before-scan.jpg",
       beforeScan(encodeJpeg(w, h, {.progressive = true}), segments('\xFE', 100'000)), w, h},
      {"transparency-after-long-text.png", transparentAfterText(w, h, 100'000), w, h},
      {"profile-before-picture.webp", webpWithProfile(static_cast<int>(w), static_cast<int>(h), 100'000), w, h},
  };
}

std::string pngHeader(std::uint32_t width, std::uint32_t height, char depth, char colourType, const std::string& chunks) {
  // These 16 bytes are the signature, the header chunk's length (13) and its type. The finished
  // header ends at offset 33, where withChunk inserts.
  std::string b("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16);
  for (std::uint32_t v : {width, height}) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xFF));
  }
  b += std::string{depth, colourType, 0, 0, 0};
  b += std::string(4, '\0');  // CRC, unchecked by the header probe
  return b + chunks;
}

// Both lengths count their own two bytes: with three components the frame's is 8 + 9 = 17 and a
// scan of all three has 6 + 6 = 12. Width and height keep only their low 16 bits, so they must not
// exceed 65535.
std::string jpegFrame(char startOfFrame, std::uint32_t width, std::uint32_t height, const std::string& sampling,
                      std::size_t scanned) {
  std::string b("\xFF\xD8\xFF", 3);
  const auto u16 = [&b](std::size_t v) {
    b.push_back(static_cast<char>(v >> 8));
    b.push_back(static_cast<char>(v & 0xFF));
  };
  b.push_back(startOfFrame);
  u16(8 + 3 * sampling.size());
  b.push_back(8);
  u16(height);
  u16(width);
  b.push_back(static_cast<char>(sampling.size()));
  // Component ids count from 1. A sampling byte holds the horizontal factor in its high four bits
  // and the vertical in its low four: 0x21 is 2 by 1.
  for (std::size_t c = 0; c < sampling.size(); ++c) b += std::string{static_cast<char>(c + 1), sampling[c], 0};
  b += "\xFF\xDA";
  u16(6 + 2 * scanned);
  b.push_back(static_cast<char>(scanned));
  for (std::size_t c = 0; c < scanned; ++c) b += std::string{static_cast<char>(c + 1), 0};
  return b + std::string("\0\x3F\0", 3);
}

std::string baselineJpeg(std::uint32_t width, std::uint32_t height) { return encodeJpeg(width, height, {}); }

std::string jpegOfScans(std::uint32_t width, std::uint32_t height, int scans) {
  JpegForm form{.components = 1, .input = JCS_GRAYSCALE, .stored = JCS_GRAYSCALE};
  // The last four fields are the first and last coefficient, then the previous and the new low
  // bit. This DC scan is added unconditionally, so asking for no scans still gives one.
  form.script.push_back({1, {0}, 0, 0, 0, 0});
  constexpr int kFirstBit = 10;
  // A coefficient gets a first scan at bit 10 and ten refinements down to bit 0, each taking up
  // the bit the last one left, before the next coefficient begins. 12 scans are DC plus all of
  // coefficient 1; the script ends at 1 + 63 * 11 = 694 however many are asked for.
  for (int k = 1; k <= 63 && static_cast<int>(form.script.size()) < scans; ++k) {
    form.script.push_back({1, {0}, k, k, 0, kFirstBit});
    for (int bit = kFirstBit; bit >= 1 && static_cast<int>(form.script.size()) < scans; --bit) {
      form.script.push_back({1, {0}, k, k, bit, bit - 1});
    }
  }
  return encodeJpeg(width, height, form);
}

std::string widePng(std::uint32_t width, std::uint32_t height, char colourType, bool interlaced, bool keyed) {
  const std::uint32_t channels = colourType == 0 ? 1 : colourType == 2 ? 3 : colourType == 4 ? 2 : 4;
  // 40503 is odd, so 65536 consecutive values of i give distinct samples; the first three are
  // 12345, 52848 and 27815.
  const auto sample = [](std::uint64_t i) { return static_cast<std::uint16_t>((i * 40503 + 12345) % 65536); };
  const auto put16 = [](std::string& to, std::uint32_t v) {
    to.push_back(static_cast<char>(v >> 8 & 0xFF));
    to.push_back(static_cast<char>(v & 0xFF));
  };
  std::string png("\x89PNG\r\n\x1A\n", 8);
  std::string header;
  for (std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<char>(v >> shift & 0xFF));
  }
  header += std::string{'\x10', colourType, '\0', '\0', interlaced ? '\x01' : '\0'};
  putChunk(png, "IHDR", header);
  // The first three samples are the top left pixel of an RGB picture, interlaced or not. Three
  // channels are written whatever the colour type, so `keyed` suits RGB alone.
  if (keyed) {
    std::string key;
    for (std::uint32_t c = 0; c < 3; ++c) put16(key, sample(c));
    putChunk(png, "tRNS", key);
  }
  // Samples are numbered in the order the file holds them: pass by pass when interlaced.
  const std::vector<Pass> passes = rowPasses(interlaced);
  std::string rows;
  std::uint64_t i = 0;
  for (const Pass& pass : passes) {
    // A pass without pixels has no rows in the file. Without this check a picture 4 wide would get
    // filter bytes for the second pass, which starts at column 4.
    if (pass.x0 >= width || pass.y0 >= height) continue;
    for (std::uint32_t y = pass.y0; y < height; y += pass.dy) {
      rows.push_back('\0');
      for (std::uint32_t x = pass.x0; x < width; x += pass.dx) {
        for (std::uint32_t c = 0; c < channels; ++c) put16(rows, sample(i++));
      }
    }
  }
  putChunk(png, "IDAT", deflated(rows));
  putChunk(png, "IEND", "");
  return png;
}

std::string narrowPng(std::uint32_t width, std::uint32_t height, char depth, char colourType, bool interlaced,
                      bool transparency) {
  const std::uint32_t channels = colourType == 2 ? 3 : colourType == 4 ? 2 : colourType == 6 ? 4 : 1;
  std::string png("\x89PNG\r\n\x1A\n", 8);
  std::string header;
  for (std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<char>(v >> shift & 0xFF));
  }
  header += std::string{depth, colourType, '\0', '\0', interlaced ? '\x01' : '\0'};
  putChunk(png, "IHDR", header);
  // One palette entry for each value `depth` bits can hold, so arbitrary sample bytes are valid
  // indexes: depth 2 gives 4 entries, 12 palette bytes.
  const std::uint32_t entries = 1u << depth;
  if (colourType == 3) {
    std::string palette;
    for (std::uint32_t e = 0; e < entries * 3; ++e) palette.push_back(static_cast<char>(e * 37 + 11));
    putChunk(png, "PLTE", palette);
  }
  // PNG wants this chunk after the palette and before the data, and forbids it for types 4 and 6.
  // Palette entries past the first half get no alpha and stay opaque.
  if (transparency) {
    std::string alphas;
    if (colourType == 3) {
      for (std::uint32_t e = 0; e < entries / 2; ++e) alphas.push_back(static_cast<char>(e * 91));
    } else {
      // The key is the first sample's value, in two bytes a channel whatever the depth.
      for (std::uint32_t c = 0; c < (colourType == 2 ? 3u : 1u); ++c) alphas += std::string{'\0', '\0'};
    }
    putChunk(png, "tRNS", alphas);
  }
  const std::vector<Pass> passes = rowPasses(interlaced);
  std::string rows;
  std::uint64_t i = 0;
  for (const Pass& pass : passes) {
    if (pass.x0 >= width || pass.y0 >= height) continue;
    // Pixels of the pass in one row, rounded up: width 37 from column 4 in steps of 8 gives (33 +
    // 7) / 8 = 5. Rows fill whole bytes, so 5 pixels of 2 bits take 2.
    const std::uint64_t across = (width - pass.x0 + pass.dx - 1) / pass.dx;
    const std::uint64_t rowBytes = (across * channels * static_cast<std::uint64_t>(depth) + 7) / 8;
    for (std::uint32_t y = pass.y0; y < height; y += pass.dy) {
      rows.push_back('\0');
      // 73 is odd, so 256 consecutive bytes take every value; i runs on across rows and passes.
      for (std::uint64_t b = 0; b < rowBytes; ++b) rows.push_back(static_cast<char>((i++ * 73 + 41) & 0xFF));
    }
  }
  putChunk(png, "IDAT", deflated(rows));
  putChunk(png, "IEND", "");
  return png;
}

std::string withChunk(const std::string& png, const std::string& type, const std::string& data) {
  std::string chunk;
  putChunk(chunk, type, data);
  // Signature 8, the header chunk's length, type and CRC 12, its data 13. A `png` shorter than
  // these 33 bytes makes the second substr throw.
  constexpr std::size_t kAfterHeader = 8 + 12 + 13;
  return png.substr(0, kAfterHeader) + chunk + png.substr(kAfterHeader);
}

std::vector<Oddity> imageOddities() {
  constexpr std::uint32_t w = 37, h = 21;
  const std::string plain = baselineJpeg(w, h);
  cv::Mat wide(h, w, CV_16UC3);
  // forEach may run on several threads, so the lambda writes its own pixel alone. `at` is row,
  // then column; the largest products, 20 * 999 = 19980 and 36 * 777 = 27972, fit 16 bits.
  wide.forEach<cv::Vec3w>([](cv::Vec3w& p, const int* at) { p = {std::uint16_t(at[0] * 999), std::uint16_t(at[1] * 777), 65535}; });
  cv::Mat greyAlpha(h, w, CV_16UC4, cv::Scalar(1000, 1000, 1000, 30000));
  // Of the bytes spliced in below, FF 00 is a stuffed pair and no marker, 00 07 is stray data, and
  // FF E5 00 02 is a segment whose length counts only itself, leaving no payload.
  return {
      {"baseline.jpg", plain, w, h},
      {"stray-bytes-after-start.jpg", afterStart(plain, std::string("\xFF\x00\x00\x07", 4)), w, h},
      {"stuffed-pair-before-frame.jpg", beforeFrame(plain, std::string("\xFF\x00", 2)), w, h},
      {"empty-app-segment.jpg", afterStart(plain, std::string("\xFF\xE5\x00\x02", 4)), w, h},
      {"restart-intervals.jpg", encodeJpeg(w, h, {.restartRows = 1}), w, h},
      {"cmyk.jpg", encodeJpeg(w, h, {.components = 4, .input = JCS_CMYK, .stored = JCS_CMYK}), w, h},
      {"ycck.jpg", encodeJpeg(w, h, {.components = 4, .input = JCS_CMYK, .stored = JCS_YCCK}), w, h},
      {"grey.jpg", encodeJpeg(w, h, {.components = 1, .input = JCS_GRAYSCALE, .stored = JCS_GRAYSCALE}), w, h},
      {"progressive.jpg", encodeJpeg(w, h, {.progressive = true}), w, h},
      {"sixteen-bit.png", pngOf(wide), w, h},
      {"palette-with-transparency.png", palettePng(w, h), w, h},
      {"sixteen-bit-rgba.png", pngOf(greyAlpha), w, h},
      {"lossy-with-alpha.webp", webpWithAlpha(static_cast<int>(w), static_cast<int>(h), false), w, h},
      {"lossless-with-alpha.webp", webpWithAlpha(static_cast<int>(w), static_cast<int>(h), true), w, h},
  };
}

}  // namespace imagedecode::testing
