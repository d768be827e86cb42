// The XMP packet of a PNG or JPEG file, found by a bounded walk over the file's own structure
// (JPEG APP1 segments up to the image data, PNG iTXt chunks), and the test whether it marks the
// picture as an equirectangular panorama (the GPano ProjectionType property).
#pragma once

#include <QByteArray>
#include <optional>

namespace nimbrel::viewers {

// The namespace of the Photo Sphere (GPano) XMP schema.
inline constexpr const char* kGPanoNamespace = "http://ns.google.com/photos/1.0/panorama/";

// The first XMP packet of a JPEG (APP1 with the XMP header) or a PNG (uncompressed iTXt
// "XML:com.adobe.xmp"); none for other data, for data without a packet, and when a segment or
// chunk claims more bytes than the file has left.
std::optional<QByteArray> findXmpPacket(const QByteArray& file);

// True when some property named ProjectionType (any letter case) in the GPano namespace (its URI
// in any case, or any namespace containing "photos/1.0/panorama") has the value
// "equirectangular" in any case, written as an element or as an attribute. A packet that is not
// well-formed counts up to the point where it breaks.
bool xmpMarksEquirectangular(const QByteArray& packet);

}  // namespace nimbrel::viewers
