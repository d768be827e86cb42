// A source file as the export reads it: opened once, with what has been read of it held, so that
// the head read to weigh a conversion and choose its road is handed on to the road's reader
// rather than read again (a PLY header of megabytes, or a whole file within the first read).
#pragma once

#include <filesystem>

#include "app/formats/file_bytes.h"

namespace nimbrel {

struct RADSourceFile {
  // Throws as OpenedFile does.
  explicit RADSourceFile(const std::filesystem::path& source) : path(source), file(source.string()), bytes(file) {}

  // Holds the whole file, for a stream that declares no length (SPZ).
  void holdWhole() { bytes.holdWhole(file); }
  // Lets go of the bytes held, once a reader has what it needs of them: the conversion's peak
  // (the LOD build) holds neither the file nor the reader's records.
  void release() { bytes = FileBytes(file); }

  std::filesystem::path path;
  OpenedFile file;
  FileBytes bytes;  // the leading bytes read so far, as the last reader asked for them
};

}  // namespace nimbrel
