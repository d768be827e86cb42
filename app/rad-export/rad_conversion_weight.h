// What a conversion will hold at its peak, told before either road runs from what the source's
// header declares (a .splat file: its size), so that a scene the machine cannot hold is refused at
// once instead of growing until the kernel ends the process (and, in the app, the user's work).
#pragma once

#include <cstdint>
#include <filesystem>

#include "app/formats/splat_file_kind.h"
#include "app/rad-export/rad_source_file.h"

namespace nimbrel {

struct RADConversionWeight {
  std::uint64_t splats = 0;     // as the header declares them
  int shDegree = 0;             // as declared; 0 where only the decode tells
  std::uint64_t fileBytes = 0;  // of the source, as the roads read it (what the header declares)
  double bytesPerSplat = 0;     // held beside those bytes at the conversion's peak
  // The whole: the file's bytes and every splat's.
  double neededBytes() const { return static_cast<double>(fileBytes) + static_cast<double>(splats) * bytesPerSplat; }
};

// What the conversion of a splat scene of `shDegree` holds a splat at its peak, whatever road it
// takes, beside the source's bytes: the native LOD build and the RAD encode, or, where more, the
// reader's records beside what the reader holds (`readerBytesPerSplat`: an inflated SPZ stream and
// its parsed cloud, the SOG decoder's arrays) or beside their planar copy.
double radConversionBytesPerSplat(int shDegree, double readerBytesPerSplat = 0);

// Reads only a header (a PLY's header, a KSplat's header and section table, a RAD's header and
// metadata, a SOG's zip directory and meta.json, an SPZ's gzip stream as far as its header inflates).
// Fails closed, since the roads would hold what a header declares unchecked: a header the readers
// refuse, or one declaring more than the file holds, throws RADArtifactError::invalidRADInput
// "NAME cannot be converted: " and the reason (the reader's own words where it has them), NAME the
// source's file name. Throws the file's read error as it is.
RADConversionWeight weighRADConversion(SplatFileKind kind, const std::filesystem::path& source);
// The same of a source the export has open: a PLY's or an SPZ's head read here stays held in
// `source.bytes` for the reader of its road.
RADConversionWeight weighRADConversion(SplatFileKind kind, RADSourceFile& source);

// Throws RADArtifactError::invalidRADInput "Not enough memory to convert N splats: about X MB
// needed, Y MB available." when the weight exceeds `budgetBytes`.
void checkRADConversionMemory(const RADConversionWeight& weight, std::uint64_t budgetBytes);

}  // namespace nimbrel
