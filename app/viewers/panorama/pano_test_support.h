// Fixtures for the panorama tests, made where they are used: equirectangular pictures with a
// marker in the centre, XMP packets spliced into JPEG and PNG bytes, and small files on disk.
#pragma once

#include <QByteArray>
#include <QBuffer>
#include <QColor>
#include <QDeadlineTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QString>
#include <QtEndian>
#include <cstdint>

namespace nimbrel::viewers::testing {

// Waits for the spied signal until `done` holds. The bound only keeps a broken player or loader
// from hanging the run; the condition, not the time, ends the wait.
template <typename Done>
bool waitFor(QSignalSpy& spy, Done done) {
  QDeadlineTimer guard(std::chrono::minutes(2));
  while (!done()) {
    if (guard.hasExpired()) return false;
    spy.wait(1000);
  }
  return true;
}

// A picture whose left half is blue and right half green, with a red square in the centre and a
// yellow square in the upper left quarter, so the view can be checked for its orientation.
inline QImage markedPanorama(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  QPainter painter(&image);
  painter.fillRect(0, 0, width / 2, height, QColor(0, 0, 200));
  painter.fillRect(width / 2, 0, width - width / 2, height, QColor(0, 160, 0));
  const int marker = std::max(2, height / 8);
  painter.fillRect(width / 2 - marker / 2, height / 2 - marker / 2, marker, marker, QColor(255, 0, 0));
  painter.fillRect(width / 2 - width / 8 - marker / 2, height / 2 - height / 6 - marker / 2, marker,
                   marker, QColor(255, 255, 0));
  painter.end();
  return image;
}

inline QByteArray encode(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format, 90);
  return bytes;
}

// An XMP packet with one GPano ProjectionType, written as an element or as an attribute.
inline QByteArray xmpPacket(const QString& value, bool asAttribute,
                            const QString& ns = "http://ns.google.com/photos/1.0/panorama/",
                            const QString& name = "ProjectionType") {
  QString description =
      asAttribute
          ? QString("<rdf:Description rdf:about=\"\" xmlns:GPano=\"%1\" GPano:%2=\"%3\"/>")
                .arg(ns, name, value)
          : QString("<rdf:Description rdf:about=\"\" xmlns:GPano=\"%1\"><GPano:%2>%3</GPano:%2>"
                    "</rdf:Description>")
                .arg(ns, name, value);
  return QString("<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
                 "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                 "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">%1</rdf:RDF>"
                 "</x:xmpmeta><?xpacket end=\"w\"?>")
      .arg(description)
      .toUtf8();
}

// The JPEG with an APP1 XMP segment right after its start-of-image marker.
inline QByteArray withJpegXmp(const QByteArray& jpeg, const QByteArray& packet) {
  QByteArray body = QByteArray("http://ns.adobe.com/xap/1.0/", 28) + '\0' + packet;
  QByteArray segment("\xFF\xE1", 2);
  const auto length = static_cast<std::uint16_t>(body.size() + 2);
  segment += char(length >> 8);
  segment += char(length & 0xFF);
  segment += body;
  return jpeg.left(2) + segment + jpeg.mid(2);
}

inline std::uint32_t crc32(const QByteArray& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline QByteArray pngChunk(const QByteArray& type, const QByteArray& data) {
  QByteArray chunk(4, '\0');
  qToBigEndian<std::uint32_t>(static_cast<std::uint32_t>(data.size()), chunk.data());
  QByteArray crc(4, '\0');
  qToBigEndian<std::uint32_t>(crc32(type + data), crc.data());
  return chunk + type + data + crc;
}

// The PNG with an uncompressed iTXt XMP chunk right after its header chunk (8 + 25 bytes).
inline QByteArray withPngXmp(const QByteArray& png, const QByteArray& packet) {
  QByteArray data = QByteArray("XML:com.adobe.xmp") + '\0' + '\0' + '\0' + '\0' + '\0' + packet;
  return png.left(33) + pngChunk("iTXt", data) + png.mid(33);
}

// A PNG header that claims the given size, followed by image data that does not decode.
inline QByteArray pngHeaderOnly(std::uint32_t width, std::uint32_t height) {
  QByteArray ihdr(13, '\0');
  qToBigEndian<std::uint32_t>(width, ihdr.data());
  qToBigEndian<std::uint32_t>(height, ihdr.data() + 4);
  ihdr[8] = 8;  // bit depth
  ihdr[9] = 2;  // RGB
  return QByteArray("\x89PNG\r\n\x1A\n", 8) + pngChunk("IHDR", ihdr) +
         pngChunk("IDAT", QByteArray("\x01\x02\x03\x04", 4)) + pngChunk("IEND", {});
}

inline void writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  file.open(QIODevice::WriteOnly);
  file.write(bytes);
}

}  // namespace nimbrel::viewers::testing
