/*
 * Tests the two halves of the panorama check apart: reading the marker from a bare packet, and
 * finding the packet in whole files. Pictures are encoded in memory and a packet is put in by a
 * helper or by hand at byte offsets. Damaged files are made from good ones by cutting them short
 * or overwriting a length.
 */
#include "app/viewers/panorama/xmp_panorama.h"

#include <gtest/gtest.h>

#include "app/viewers/panorama/pano_test_support.h"

namespace nimbrel::viewers {
namespace {

using namespace testing;

TEST(XmpPanorama, MarkerNeedsNameNamespaceAndValue) {
  struct Case {
    QByteArray packet;
    bool marked;
    const char* what;
  };
  // The second argument of xmpPacket picks the form, false for an element and true for an
  // attribute. The cylindrical and "other" rows spoil the value, the namespace or the property one
  // at a time, to show that all three are needed.
  const Case cases[] = {
      {xmpPacket("equirectangular", false), true, "element"},
      {xmpPacket("equirectangular", true), true, "attribute"},
      {xmpPacket("EquiRectangular", false), true, "value in another case"},
      {xmpPacket("equirectangular", true, "HTTP://NS.GOOGLE.COM/PHOTOS/1.0/PANORAMA/"), true,
       "namespace in another case"},
      {xmpPacket("equirectangular", false, "urn:example:Photos/1.0/Panorama#"), true,
       "namespace containing the schema path"},
      {xmpPacket("equirectangular", true, kGPanoNamespace, "projectiontype"), true,
       "name in another case"},
      {xmpPacket("cylindrical", false), false, "other projection"},
      {xmpPacket("cylindrical", true), false, "other projection as attribute"},
      {xmpPacket("equirectangular", false, "http://ns.example.com/other/"), false,
       "other namespace"},
      {xmpPacket("equirectangular", true, kGPanoNamespace, "CroppedAreaImageWidthPixels"), false,
       "other property"},
      {QByteArray("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><unclosed"), false, "broken packet"},
      {QByteArray(), false, "empty packet"},
  };
  for (const Case& c : cases) EXPECT_EQ(xmpMarksEquirectangular(c.packet), c.marked) << c.what;
}

TEST(XmpPanorama, FindsThePacketInJpegAndPng) {
  const QImage picture = markedPanorama(64, 32);
  const QByteArray packet = xmpPacket("equirectangular", true);
  auto fromJpeg = findXmpPacket(withJpegXmp(encode(picture, "JPEG"), packet));
  ASSERT_TRUE(fromJpeg);
  EXPECT_EQ(*fromJpeg, packet);
  auto fromPng = findXmpPacket(withPngXmp(encode(picture, "PNG"), packet));
  ASSERT_TRUE(fromPng);
  EXPECT_EQ(*fromPng, packet);

  // Stray bytes and a stuffed pair between the encoder's APP0 and the segment are passed over, as
  // the decoder passes them.
  const QByteArray jpeg = encode(picture, "JPEG");
  // The length is big-endian at offsets 4 and 5 and counts its own two bytes but not the marker
  // before them, so a length of 16 puts the end at 4 + 16 = 20.
  const qsizetype afterApp0 = 4 + (static_cast<unsigned char>(jpeg[4]) << 8 | static_cast<unsigned char>(jpeg[5]));
  // Built on a bare two-byte start marker, which mid(2) drops again to leave the segment alone.
  const QByteArray segment = withJpegXmp(QByteArray("\xFF\xD8", 2), packet).mid(2);
  auto afterStrayBytes =
      findXmpPacket(jpeg.left(afterApp0) + QByteArray("\x12\x34\xFF\x00", 4) + segment + jpeg.mid(afterApp0));
  ASSERT_TRUE(afterStrayBytes);
  EXPECT_EQ(*afterStrayBytes, packet);

  EXPECT_FALSE(findXmpPacket(encode(picture, "JPEG")));
  EXPECT_FALSE(findXmpPacket(encode(picture, "PNG")));
  EXPECT_FALSE(findXmpPacket(QByteArray("GIF89a") + packet));
}

TEST(XmpPanorama, CompressedPngTextIsNotRead) {
  // After the keyword and its null come compression flag 1, method 0, and the nulls that end an
  // empty language tag and an empty translated keyword.
  QByteArray data = QByteArray("XML:com.adobe.xmp") + '\0' + '\1' + '\0' + '\0' + '\0' + "x";
  QByteArray png = encode(markedPanorama(16, 8), "PNG");
  // 33 is the 8-byte signature plus the 25 bytes of IHDR (4 length, 4 type, 13 data, 4 checksum).
  EXPECT_FALSE(findXmpPacket(png.left(33) + pngChunk("iTXt", data) + png.mid(33)));
}

TEST(XmpPanorama, EveryTruncationAndOversizedLengthIsRefusedSafely) {
  const QByteArray packet = xmpPacket("equirectangular", true);
  const QByteArray jpeg = withJpegXmp(encode(markedPanorama(32, 16), "JPEG"), packet);
  const QByteArray png = withPngXmp(encode(markedPanorama(32, 16), "PNG"), packet);
  for (const QByteArray& file : {jpeg, png}) {
    for (qsizetype cut = 0; cut < file.size(); ++cut) {
      auto found = findXmpPacket(file.left(cut));
      if (found) {
        EXPECT_EQ(*found, packet) << cut;  // whole packets only
      }
    }
  }
  // A segment and a chunk that claim more bytes than there are.
  QByteArray longSegment = jpeg;
  longSegment[4] = char(0xFF);
  longSegment[5] = char(0xFF);
  EXPECT_FALSE(findXmpPacket(longSegment));
  QByteArray longChunk = png;
  // The high byte of a big-endian chunk length, which now claims at least 0x7F000000 = 2130706432
  // bytes.
  longChunk[33] = char(0x7F);
  EXPECT_FALSE(findXmpPacket(longChunk));
}

}  // namespace
}  // namespace nimbrel::viewers
