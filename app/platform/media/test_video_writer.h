// Test and benchmark helpers: small videos written with the FFmpeg libraries (H.264 through
// libx264, lossless when asked), so fixtures are made where they are used instead of committed.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/platform/image/image.h"

namespace nimbrel::media::testing {

struct TestVideoSpec {
  int width = 64;
  int height = 32;
  int framesPerSecond = 30;
  int frameCount = 30;
  int groupOfPictures = 12;  // frames from one key frame to the next
  int maxBFrames = 2;
  bool lossless = true;
  // Paints frame `index` into an RGB image of the video's size; default: `paintIndexBars`.
  std::function<void(int index, image::Image& rgb)> paint;
  // Display-matrix side data written into the track header.
  std::optional<std::array<std::int32_t, 9>> displayMatrix;
  int startOffsetFrames = 0;  // the first frame's presentation time, in frames
  int colorspace = 1;         // AVColorSpace of the stream (1: BT.709)
  bool fullRange = false;
  bool fastStart = false;  // the index (moov) before the media data
  // AVPixelFormat of the encoded pictures (0: 8-bit 4:2:0); any the H.264 encoder takes.
  int pixelFormat = 0;
};

void writeTestVideo(const std::filesystem::path& file, const TestVideoSpec& spec);

// An audio-only QuickTime file of silence.
void writeTestAudio(const std::filesystem::path& file, double seconds);

// The frame index as eight vertical bars, black for a 0 bit and white for a 1 bit, lowest bit
// on the left: survives colour conversion and chroma subsampling of any lossless encode.
void paintIndexBars(int index, image::Image& rgb);
int readIndexBars(const image::Image& rgb);

// A QuickTime track matrix (16.16 entries, 2.30 last column) from its four rotation entries.
std::array<std::int32_t, 9> trackMatrix(int a, int b, int c, int d);

}  // namespace nimbrel::media::testing
