// What a PNG or WebP stores before its pixel data as metadata: colour profiles, EXIF, XMP and text.
// A SOG image entry is bounded by what its pixels are stored in; metadata is counted beside that,
// as metadata, so a writer that keeps a camera's colour profile is not taken for a bomb.
#pragma once

#include <cstdint>

#include "platform/head-read/head_answer.h"
#include "platform/head-read/head_source.h"

namespace nimbrel {

// The bytes of the metadata chunks (each whole, with its chunk header) that a walk of the file's
// chunks passes before its pixel data (headread::HeadAnswer). The walk reads each chunk's header
// where it lies, seeking past the chunk, and ends at the pixel data, at the file's end, once it has
// read as many bytes as a head reader may (headread::kMostHeadReadBytes, counted as the image header
// reader counts them: the bytes read, wherever they lie), or at bytes that are neither PNG nor WebP
// or damaged there (which the image decoder then says). A chunk is counted only once
// the walk has stepped past it, so what is counted was read. From a source holding only the
// file's first bytes, the bytes in all to hold to read the next chunk header.
headread::HeadAnswer<std::uint64_t> answerImageMetadata(headread::HeadSource& file);

}  // namespace nimbrel
