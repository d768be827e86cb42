#include "app/rad/rad_errors.h"

#include "app/splat/printable_text.h"

namespace nimbrel {

PlatformError radError(RADErrorCode code, const std::string& message) {
  return PlatformError(kRADErrorDomain, static_cast<int>(code), splat::errorText(message));
}

bool isRADError(const PlatformError& error, RADErrorCode code) {
  return error.is(kRADErrorDomain, static_cast<int>(code));
}

RADErrorKind radErrorKind(RADErrorCode code) {
  using enum RADErrorCode;
  switch (code) {
    // Cut short: the file, its metadata, a chunk's fields and blocks.
    case fileTooSmall:
    case truncatedMetadata:
    case truncatedChunkMetadata:
    case decompressedPayloadTooSmall:
    case f32PayloadTooSmall:
    case f16PayloadTooSmall:
    case f32LeBytesPayloadTooSmall:
    case f16LeBytesPayloadTooSmall:
    case r8PayloadTooSmall:
    case r8DeltaPayloadTooSmall:
    case s8PayloadTooSmall:
    case s8DeltaPayloadTooSmall:
    case ln0r8PayloadTooSmall:
    case lnF16PayloadTooSmall:
    case oct88r8PayloadTooSmall:
    case u16PayloadTooSmall:
    case u32PayloadTooSmall:
    case u16ReadOutOfBounds:
    case u32ReadOutOfBounds:
    case u64ReadOutOfBounds:
    // A range that leaves its container.
    case chunkOutOfRange:
    case chunkPayloadOutOfRange:
    case propertyOutOfRange:
    case rangeOutOfBounds:
    case chunkDoesNotFitPage:
    // A value no writer stores: a chunk without its magic, a count beyond the table, values that
    // are not finite, an encoding without its range, a corrupt compressed block.
    case expectedChunk:
    case chunkCountOutOfRange:
    case noUsableSplat:
    case nonFiniteValues:
    case r8MissingRange:
    case r8DeltaMissingRange:
    case s8MissingMax:
    case s8DeltaMissingMax:
    case ln0r8MissingRange:
    case inflateFailed:
      return RADErrorKind::damage;
    case unsupportedVersion:
    case unsupportedType:
    case unsupportedChunkVersion:
    case unsupportedEncoding:
    case unsupportedOrientationEncoding:
    case badMagic:
    case noPoints:
      return RADErrorKind::unsupported;
    case outputBufferFailed:
    case inflateInitFailed:
    case invalidCompressedPayload:  // no input buffer could be had
    case pagedSplatBufferFailed:
    case pagedLodBufferFailed:
    case pagedSHBufferFailed:
    case chunkIndexOutOfRange:
    case shortRead:  // the file changed while it was read
      return RADErrorKind::failure;
    case invalidHttpResponse:
    case missingRemoteContentLength:
    case serverIgnoredRange:
    case httpStatus:
    case unsupportedURLScheme:
      return RADErrorKind::network;
  }
  return RADErrorKind::failure;  // a number no RAD error carries
}

PlatformError jsonError(int code, const std::string& message) {
  return PlatformError(kJSONErrorDomain, code, splat::errorText(message));
}

bool radReadFailureIsDamage(std::string_view domain, int code) {
  if (domain == kJSONErrorDomain) return true;
  return domain == kRADErrorDomain && radErrorKind(static_cast<RADErrorCode>(code)) == RADErrorKind::damage;
}

}  // namespace nimbrel
