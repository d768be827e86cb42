// Errors of the RAD reader family: platform error objects of domain "RAD" whose message always
// begins "RAD: ". The codes are part of what the errors carry (the renderer tells network failures
// from load errors by them, and tools print them), so each keeps its number.
#pragma once

#include <string>
#include <string_view>

#include "app/platform/errors/platform_error.h"

namespace nimbrel {

inline constexpr const char* kRADErrorDomain = "RAD";

enum class RADErrorCode : int {
  noPoints = 1,
  outputBufferFailed = 3,
  fileTooSmall = 10,
  badMagic = 11,
  truncatedMetadata = 12,
  unsupportedVersion = 13,
  unsupportedType = 14,
  chunkOutOfRange = 15,
  expectedChunk = 16,
  truncatedChunkMetadata = 17,
  unsupportedChunkVersion = 18,
  chunkPayloadOutOfRange = 19,
  chunkCountOutOfRange = 20,
  propertyOutOfRange = 21,
  noUsableSplat = 22,
  nonFiniteValues = 23,
  r8MissingRange = 30,
  r8DeltaMissingRange = 31,
  s8MissingMax = 32,
  s8DeltaMissingMax = 33,
  ln0r8MissingRange = 34,
  unsupportedEncoding = 35,
  unsupportedOrientationEncoding = 36,
  f32PayloadTooSmall = 40,
  f16PayloadTooSmall = 41,
  f32LeBytesPayloadTooSmall = 42,
  f16LeBytesPayloadTooSmall = 43,
  r8PayloadTooSmall = 44,
  r8DeltaPayloadTooSmall = 45,
  s8PayloadTooSmall = 46,
  s8DeltaPayloadTooSmall = 47,
  ln0r8PayloadTooSmall = 48,
  lnF16PayloadTooSmall = 49,
  oct88r8PayloadTooSmall = 50,
  inflateInitFailed = 51,
  invalidCompressedPayload = 52,
  inflateFailed = 54,
  decompressedPayloadTooSmall = 55,
  u16PayloadTooSmall = 56,
  u32PayloadTooSmall = 57,
  u16ReadOutOfBounds = 60,
  u32ReadOutOfBounds = 61,
  u64ReadOutOfBounds = 62,
  pagedSplatBufferFailed = 70,
  pagedLodBufferFailed = 71,
  chunkIndexOutOfRange = 72,
  rangeOutOfBounds = 73,
  shortRead = 74,
  invalidHttpResponse = 75,
  missingRemoteContentLength = 76,
  serverIgnoredRange = 77,
  httpStatus = 78,
  unsupportedURLScheme = 79,
  pagedSHBufferFailed = 80,
  chunkDoesNotFitPage = 81,
};

PlatformError radError(RADErrorCode code, const std::string& message);

// Whether `error` is the RAD error `code`.
bool isRADError(const PlatformError& error, RADErrorCode code);

// What a RAD error says of the file. Every code is placed in the definition's one switch, which
// names no default, so the compiler asks about a new one.
enum class RADErrorKind {
  damage,       // cut short, a range that leaves its container, a value no writer stores
  unsupported,  // a variant this reader does not take, no RAD at all, nothing to show
  failure,      // the machine or the caller rather than the file: a short read, memory, the inflater
  network,      // the remote source (the viewer's "Link Broken")
};
RADErrorKind radErrorKind(RADErrorCode code);

// Failures of the JSON decoder of the RAD headers are passed on under their own domain, so the
// metadata retries (which look for RAD codes 10 and 12) never mistake them for a short prefix.
inline constexpr const char* kJSONErrorDomain = "JSON";
enum JSONErrorCode { kJSONSyntax = 1, kJSONMissingKey = 2, kJSONTypeMismatch = 3 };

PlatformError jsonError(int code, const std::string& message);

// Whether a failed read of a RAD file (an error of domain `domain` with code `code`) says the file
// is damaged: a RAD code of RADErrorKind::damage, or any failure of its metadata or chunk
// JSON, which a writer always stores whole and well formed.
bool radReadFailureIsDamage(std::string_view domain, int code);

}  // namespace nimbrel
