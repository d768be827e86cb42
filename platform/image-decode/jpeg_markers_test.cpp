#include "platform/image-decode/jpeg_markers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace imagedecode {
namespace {

// What the walk meets from after the start of image to the first scan or its end: each segment as
// its marker and payload size ("E1:4"), then how it stopped.
std::string walked(const std::string& file) {
  JpegBytesInMemory bytes{file};
  std::uint64_t pos = 2;
  std::string seen;
  for (;;) {
    const JpegStep step = nextJpegSegment(bytes, pos);
    char marker[8];
    std::snprintf(marker, sizeof marker, "%02X", step.marker);
    switch (step.kind) {
      case JpegStep::Kind::segment:
        seen += std::string(marker) + ":" + std::to_string(step.payloadBytes) + " ";
        if (step.marker == 0xDA) return seen + "scan";
        if (file.compare(step.payload, step.payloadBytes, std::string(step.payloadBytes, 'p')) != 0) {
          return seen + "payload misplaced";
        }
        break;
      case JpegStep::Kind::imageEnds: return seen + "ends at " + marker;
      case JpegStep::Kind::cutShort: return seen + "cut short";
      case JpegStep::Kind::broken: return seen + "broken " + marker;
    }
  }
}

// Segments are found where the decoder's marker reader finds them: stray bytes, fill bytes, a
// stuffed pair and the stand-alone markers are passed over; the walk ends at an end or a second
// start of image, a length below two, and where the file ends before a marker, a length or the
// segment a length announces.
TEST(JpegMarkers, SegmentsAreFoundWhereTheDecoderFindsThem) {
  const std::string start("\xFF\xD8", 2);
  const std::string app1("\xFF\xE1\x00\x04pp", 6);
  const std::string scan("\xFF\xDA\x00\x03p", 5);
  const struct {
    const char* name;
    std::string bytes;
    std::string walked;
  } cases[] = {
      {"segments side by side", start + std::string("\xFF\xE0\x00\x02", 4) + app1 + scan, "E0:0 E1:2 DA:1 scan"},
      {"stray bytes", start + "\x12\x34" + app1 + scan, "E1:2 DA:1 scan"},
      {"fill bytes", start + std::string("\xFF\xFF\xFF", 3) + app1 + scan, "E1:2 DA:1 scan"},
      {"a stuffed pair", start + std::string("\xFF\x00", 2) + app1 + std::string("\xFF\x00\x00", 3) + scan,
       "E1:2 DA:1 scan"},
      {"stand-alone markers", start + std::string("\xFF\x01\xFF\xD0\xFF\xD7", 6) + app1 + scan, "E1:2 DA:1 scan"},
      {"an end of image", start + app1 + std::string("\xFF\xD9", 2) + scan, "E1:2 ends at D9"},
      {"a second start of image", start + std::string("\xFF\xD8", 2) + app1, "ends at D8"},
      {"no marker", start + "\x12\x34\xFF", "cut short"},
      {"a length cut off", start + app1 + std::string("\xFF\xE2\x00", 3), "E1:2 cut short"},
      {"a length past the end", start + app1 + std::string("\xFF\xE2\x00\x05pp", 6), "E1:2 cut short"},
      {"a length below two", start + std::string("\xFF\xE2\x00\x01", 4) + app1, "broken E2"},
  };
  for (const auto& c : cases) EXPECT_EQ(walked(c.bytes), c.walked) << c.name;
}

}  // namespace
}  // namespace imagedecode
