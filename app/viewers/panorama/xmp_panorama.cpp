#include "app/viewers/panorama/xmp_panorama.h"

#include <QXmlStreamReader>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/image-decode/jpeg_markers.h"

namespace nimbrel::viewers {

namespace {

constexpr char kJpegXmpHeader[] = "http://ns.adobe.com/xap/1.0/";  // followed by a NUL
constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr char kPngXmpKeyword[] = "XML:com.adobe.xmp";

std::uint32_t bigEndian(const unsigned char* p, int bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | p[i];
  return value;
}

// The packet of the first XMP segment before the picture's data, found by the decoder's own marker
// walk (stray bytes, fill bytes and a stuffed pair passed over as the decoder passes them).
std::optional<QByteArray> jpegPacket(const QByteArray& file) {
  imagedecode::JpegBytesInMemory bytes{std::string_view(file.constData(), static_cast<std::size_t>(file.size()))};
  const std::size_t headerLength = sizeof kJpegXmpHeader;  // with its NUL
  std::uint64_t at = 2;  // after the start-of-image marker
  for (;;) {
    const imagedecode::JpegStep step = imagedecode::nextJpegSegment(bytes, at);
    // Metadata lives before the scan; nothing after the start of scan is a segment.
    if (step.kind != imagedecode::JpegStep::Kind::segment || step.marker == 0xDA) return std::nullopt;
    if (step.marker == 0xE1 && step.payloadBytes > headerLength &&
        std::memcmp(file.constData() + step.payload, kJpegXmpHeader, headerLength) == 0) {
      return file.mid(static_cast<qsizetype>(step.payload + headerLength),
                      static_cast<qsizetype>(step.payloadBytes - headerLength));
    }
  }
}

// The text of an iTXt chunk: keyword NUL, compression flag, method, language NUL, translated
// keyword NUL, text.
std::optional<QByteArray> pngXmpText(const QByteArray& chunk) {
  const qsizetype keywordEnd = chunk.indexOf('\0');
  if (keywordEnd < 0 || chunk.left(keywordEnd) != kPngXmpKeyword) return std::nullopt;
  qsizetype at = keywordEnd + 1;
  if (at + 2 > chunk.size() || chunk[at] != 0) return std::nullopt;  // compressed: not read
  at += 2;
  for (int field = 0; field < 2; ++field) {
    const qsizetype end = chunk.indexOf('\0', at);
    if (end < 0) return std::nullopt;
    at = end + 1;
  }
  return chunk.mid(at);
}

std::optional<QByteArray> pngPacket(const QByteArray& file) {
  const auto* data = reinterpret_cast<const unsigned char*>(file.constData());
  const std::size_t size = static_cast<std::size_t>(file.size());
  std::size_t at = sizeof kPngSignature;
  while (at + 12 <= size) {
    const std::size_t length = bigEndian(data + at, 4);
    if (length > size - at - 12) return std::nullopt;  // type, data and CRC must fit
    const QByteArray type = file.mid(static_cast<qsizetype>(at + 4), 4);
    if (type == "iTXt") {
      auto text = pngXmpText(file.mid(static_cast<qsizetype>(at + 8), static_cast<qsizetype>(length)));
      if (text) return text;
    }
    if (type == "IEND") return std::nullopt;
    at += 12 + length;
  }
  return std::nullopt;
}

bool isPanoramaNamespace(QStringView uri) {
  return uri.compare(QLatin1String(kGPanoNamespace), Qt::CaseInsensitive) == 0 ||
         uri.contains(QLatin1String("photos/1.0/panorama"), Qt::CaseInsensitive);
}

bool isMarker(QStringView name, QStringView uri, QStringView value) {
  return name.compare(QLatin1String("ProjectionType"), Qt::CaseInsensitive) == 0 &&
         isPanoramaNamespace(uri) &&
         value.trimmed().compare(QLatin1String("equirectangular"), Qt::CaseInsensitive) == 0;
}

}  // namespace

std::optional<QByteArray> findXmpPacket(const QByteArray& file) {
  const auto* data = reinterpret_cast<const unsigned char*>(file.constData());
  if (file.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) {
    return jpegPacket(file);
  }
  if (file.size() >= 8 && std::memcmp(data, kPngSignature, 8) == 0) return pngPacket(file);
  return std::nullopt;
}

bool xmpMarksEquirectangular(const QByteArray& packet) {
  QXmlStreamReader reader(packet);
  while (!reader.atEnd()) {
    if (reader.readNext() != QXmlStreamReader::StartElement) continue;
    for (const QXmlStreamAttribute& attribute : reader.attributes()) {
      if (isMarker(attribute.name(), attribute.namespaceUri(), attribute.value())) return true;
    }
    if (reader.name().compare(QLatin1String("ProjectionType"), Qt::CaseInsensitive) == 0) {
      const QString uri = reader.namespaceUri().toString();
      const QString name = reader.name().toString();
      // A property whose value is nested (an rdf structure) is no string: it does not count.
      const QString value = reader.readElementText(QXmlStreamReader::SkipChildElements);
      if (isMarker(name, uri, value)) return true;
    }
  }
  return false;
}

}  // namespace nimbrel::viewers
