// The export's CPU reader of binary little-endian PLY splat files (the standard layout, one
// vertex element of scalar properties), into RADSplat values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/formats/file_bytes.h"
#include "app/rad-export/rad_simple_readers.h"

namespace nimbrel {

struct RADPLYDecoder {
  struct Property {
    std::string name;
    std::string type;
    std::int64_t offset = 0;  // inside one vertex record
  };

  // Splats in file order and the SH degree of the f_rest count. Throws
  // RADArtifactError::invalidPLY with the first problem found; nothing partial. `cancel` is looked
  // at between stretches of rows: once raised, the decode ends with tasks::CancellationError.
  static RADReadScene decode(std::span<const std::uint8_t> bytes, const tasks::CancelToken& cancel = {});

  // decode's first `rows` splats (every one at most). The rows the header declares are checked
  // against `fileSize`, the whole file's size, before any is read, so a file cut short is refused
  // as decode refuses it; of the standard layout `bytes` need hold only the header and the rows
  // asked for, so a dump of a few rows reads a few rows. The compressed layout is read whole (its
  // rows need the chunk rows ahead of them): `bytes` hold what its header declares.
  static RADReadScene decodeFirstRows(std::span<const std::uint8_t> bytes, std::uint64_t fileSize,
                                      std::int64_t rows, const tasks::CancelToken& cancel = {});

  // The opening checks of decode (terminator, UTF-8, "ply", the line
  // "format binary_little_endian 1.0"), for the GPU road to refuse what this reader refuses.
  // Throws RADArtifactError::invalidPLY.
  static void checkHeaderStart(std::span<const std::uint8_t> bytes);

  // The leading bytes decode looks at (a DeclaredBytes head reader, app/formats/file_bytes.h): the header
  // (plyHeaderExtent), and after a header it takes, through the last vertex row (the compressed
  // layout: through its sections, plyDeclaredBytes). A header it refuses answers the header's bytes.
  static DeclaredAnswer declaredBytes(headread::HeadSource& file);

  // What a header decode takes declares, for weighing a conversion before any row is read: the
  // vertex count, the SH degree and the leading bytes decode reads (declaredBytes). Nothing for a
  // header decode refuses.
  struct DeclaredScene {
    std::int64_t splats = 0;
    int shDegree = 0;
    std::uint64_t bytes = 0;
  };
  static std::optional<DeclaredScene> declaredScene(std::span<const std::uint8_t> head);

  // Offset after the first "end_header" that lies within the first headread::kMostHeadReadBytes
  // bytes, as every PLY reader's header does, and one optional CR and one optional LF.
  static std::optional<std::int64_t> headerEnd(std::span<const std::uint8_t> bytes);

  // 1, 2, 4 or 8 for the PLY scalar type names, 0 for any other name.
  static int byteSize(std::string_view type);

  // The value at `offset` as a float; nothing outside the bytes or for an unknown type.
  static std::optional<float> readValue(std::span<const std::uint8_t> bytes, std::int64_t offset,
                                        std::string_view type);

  // The caller guarantees 8 bytes at `offset`.
  static double readFloat64(std::span<const std::uint8_t> bytes, std::int64_t offset);
};

}  // namespace nimbrel
