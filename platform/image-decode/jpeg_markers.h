// The one walk over a JPEG's marker segments, for every reader of them (the header probe, the EXIF
// orientation, the XMP packet): each finds a segment where the decoder's own marker reader finds
// it, so none stops where the decoder reads on, and none reads what the decoder passes over.
#pragma once

#include <cstdint>
#include <string_view>

namespace imagedecode {

// What the walk met next from where it stood.
struct JpegStep {
  enum class Kind {
    segment,    // a marker with a length: its payload lies within the file
    imageEnds,  // an end of image, or a second start of image: no segment of this picture follows
    cutShort,   // the file ends before the next marker, its length, or the segment it announces
    broken,     // a length below the two bytes of the length field itself
  };
  Kind kind = Kind::cutShort;
  std::uint32_t marker = 0;        // for segment, imageEnds and broken: the byte after the FF
  std::uint64_t payload = 0;       // for segment: where the bytes after its length field start
  std::uint64_t payloadBytes = 0;  // for segment: how many there are
};

// The next segment from `pos` (after the start of image, 2, to begin), as libjpeg's marker reader
// finds it: bytes before an FF are passed over (it warns of extraneous data and reads on), FF fill
// bytes are swallowed, a stuffed FF 00 pair is no marker, and the stand-alone markers (TEM and the
// restarts) carry no length. `pos` is left after what was met: past a segment's payload, so the
// next call finds the following marker. A start of scan is a segment like any other; the readers
// that want only what precedes the picture stop there.
//
// `Bytes` gives size() and byte(offset) below it: the header probe reads through its bounded
// window, readers of a file in memory through JpegBytesInMemory.
template <typename Bytes>
JpegStep nextJpegSegment(Bytes& bytes, std::uint64_t& pos) {
  const std::uint64_t size = bytes.size();
  for (;;) {
    while (pos < size && bytes.byte(pos) != 0xFF) ++pos;
    while (pos < size && bytes.byte(pos) == 0xFF) ++pos;
    if (pos >= size) return JpegStep{};
    const std::uint32_t marker = bytes.byte(pos++);
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0xD8 || marker == 0xD9) return JpegStep{.kind = JpegStep::Kind::imageEnds, .marker = marker};
    if (size - pos < 2) {
      pos = size;
      return JpegStep{.marker = marker};
    }
    const std::uint32_t length = bytes.byte(pos) << 8 | bytes.byte(pos + 1);
    if (length < 2) return JpegStep{.kind = JpegStep::Kind::broken, .marker = marker};
    if (length > size - pos) {
      pos = size;
      return JpegStep{.marker = marker};
    }
    const JpegStep step{
        .kind = JpegStep::Kind::segment, .marker = marker, .payload = pos + 2, .payloadBytes = length - 2u};
    pos += length;
    return step;
  }
}

// A whole file in memory as the walk reads it.
struct JpegBytesInMemory {
  std::string_view bytes;
  std::uint64_t size() const { return bytes.size(); }
  std::uint32_t byte(std::uint64_t offset) const { return static_cast<unsigned char>(bytes[offset]); }
};

}  // namespace imagedecode
