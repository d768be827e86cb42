// libFuzzer target for the .splat readers: the record test the export applies before it reads
// (whole records, most of them plausible) and the record decode. Any bytes give splats or the
// reader's error, never a crash or a read past the input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "app/formats/dot_splat_record.h"
#include "app/rad-export/rad_export_errors.h"
#include "app/rad-export/rad_simple_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const bool plausible = size % nimbrel::kDotSplatRecordSize == 0 && nimbrel::looksLikeDotSplatRecords(bytes);
  try {
    const nimbrel::RADReadScene scene = nimbrel::readDotSplatBytes(bytes);
    if (scene.splats.size() > size / 32) __builtin_trap();
  } catch (const nimbrel::RADArtifactError&) {
    // Bytes that pass the export's record test are read.
    if (plausible) __builtin_trap();
  }
  return 0;
}
