#include "app/rad-export/rad_conversion_weight.h"

#include <algorithm>
#include <exception>
#include <string>

#include "app/formats/dot_splat_record.h"
#include "app/formats/file_bytes.h"
#include "app/formats/ksplat.h"
#include "app/formats/ksplat_sections.h"
#include "app/formats/ply_header.h"
#include "app/formats/sog.h"
#include "app/formats/spz.h"
#include "app/platform/errors/platform_error.h"
#include "app/rad-export/rad_export_errors.h"
#include "app/rad-export/rad_ply_decoder.h"
#include "app/rad-export/rad_splat.h"
#include "app/rad/rad_reader.h"
#include "app/splat/byte_cursor.h"
#include "app/splat/spz_sections.h"

namespace nimbrel {

namespace {

// SH values a splat of the degree carries (three channels).
constexpr double kSHValues[4] = {0, 9, 24, 45};

int clampedDegree(int degree) { return std::clamp(degree, 0, 3); }

// What the native build and encode hold at the peak, a splat and an SH value more, with a margin
// over the measured peaks so that a scene is never let through that the machine cannot hold.
constexpr double kBuildBytesPerSplat = 480;
constexpr double kBuildBytesPerSHValue = 4;

// The CPU road's decoders hold these beside the records while they read (the CPU road is the one
// every kind can take, and the costliest; the GPU road refuses what it cannot hold and hands the
// file to it).
// SPZ: the inflated stream and the parsed cloud, 40 bytes and 12 a coefficient.
double spzReaderBytesPerSplat(const SPZDeclaredSize& declared) {
  const double points = std::max(1.0, static_cast<double>(declared.points));
  const int k = spzCoefficientsForDegree(static_cast<unsigned>(clampedDegree(declared.shDegree)));
  return static_cast<double>(declared.inflatedBytes) / points + 40.0 + 12.0 * k;
}

// The SOG decoder's arrays: 14 floats and the SH values a splat.
double sogReaderBytesPerSplat(int degree) { return 4.0 * (14 + kSHValues[clampedDegree(degree)]); }

// A RAD source is decoded whole before it is copied: 14 floats, the tree's 6 bytes and the SH
// bands a splat (all three counted: a chunk decides its own).
constexpr double kRADCopyBytesPerSplat = 4.0 * 14 + 6 + 4.0 * 45;

// A header window read alone: the roads read the rest only once the header is taken.
FileBytes headerOnly(const std::filesystem::path& source, std::uint64_t window) {
  return FileBytes(source.string(), [window](std::span<const std::uint8_t>) { return window; });
}

std::optional<RADConversionWeight> weighPLY(const std::filesystem::path& source) {
  const FileBytes head = headerOnly(source, kPLYHeaderWindow);
  const auto declared = RADPLYDecoder::declaredScene(head.bytes());
  if (!declared || declared->splats < 1 || declared->bytes > head.fileSize()) return std::nullopt;
  return RADConversionWeight{static_cast<std::uint64_t>(declared->splats), declared->shDegree, declared->bytes,
                             radConversionBytesPerSplat(declared->shDegree)};
}

std::optional<RADConversionWeight> weighKSplat(const std::filesystem::path& source) {
  const FileBytes table(source.string(), ksplatTableBytes);
  const KSplatHeader header = parseKSplatHeader(table.bytes());
  const std::uint64_t bytes = ksplatDeclaredBytes(table.bytes());
  if (bytes > table.fileSize()) return std::nullopt;
  const std::uint64_t splats = std::max<std::uint64_t>(header.splatCount, ksplatSectionSplats(table.bytes(), header));
  // A section's degree is read with its records; the largest is counted.
  return RADConversionWeight{splats, 3, bytes, radConversionBytesPerSplat(3)};
}

std::optional<RADConversionWeight> weighSPZ(const std::filesystem::path& source) {
  const FileBytes file(source.string());
  const std::optional<SPZDeclaredSize> declared = peekSPZDeclaredSize(file.bytes());
  if (!declared) return std::nullopt;
  const int degree = clampedDegree(declared->shDegree);
  return RADConversionWeight{declared->points, degree, file.bytes().size(),
                             radConversionBytesPerSplat(degree, spzReaderBytesPerSplat(*declared))};
}

std::optional<RADConversionWeight> weighSOG(const std::filesystem::path& source) {
  const OpenedFile file(source.string());
  const SimpleZipArchive archive(file);
  const std::int64_t declared = loadSOGMeta(archive);
  if (declared < 1) return std::nullopt;
  const int degree = clampedDegree(loadSOGSHDegree(archive));
  // Read entry by entry: only the decoded arrays count.
  return RADConversionWeight{static_cast<std::uint64_t>(declared), degree, 0,
                             radConversionBytesPerSplat(degree, sogReaderBytesPerSplat(degree))};
}

std::optional<RADConversionWeight> weighRAD(const std::filesystem::path& source) {
  // The fixed header, then the metadata it counts.
  const FileBytes head(source.string(), [](std::span<const std::uint8_t> bytes) -> std::uint64_t {
    return bytes.size() < 8 ? 8 : 8 + std::uint64_t{splat::u32LEAt(bytes, 4)};
  });
  const RADMeta meta = readRADHeader(head.bytes());
  const std::uint64_t bytes = radDeclaredBytes(head.bytes());
  if (meta.count < 1 || bytes > head.fileSize()) return std::nullopt;
  return RADConversionWeight{static_cast<std::uint64_t>(meta.count), 3, bytes, kRADCopyBytesPerSplat};
}

}  // namespace

double radConversionBytesPerSplat(int shDegree, double readerBytesPerSplat) {
  const double sh = kSHValues[clampedDegree(shDegree)];
  // The peak is the LOD build and the RAD encode, beside neither the records nor the file (both
  // let go by then): measured on scenes of a million splats (bench/NOTES.md) at 330 bytes a splat
  // without SH on the CPU road, 480 on the GPU road, and 770 with three SH bands (a 248-byte
  // source row counted in). Before it, the reader's records beside what the reader holds, then
  // beside their planar copy.
  const double build = kBuildBytesPerSplat + kBuildBytesPerSHValue * sh;
  const double read = static_cast<double>(sizeof(RADSplat)) + std::max(readerBytesPerSplat, 4.0 * (14 + sh));
  return std::max(build, read);
}

std::optional<RADConversionWeight> weighRADConversion(SplatFileKind kind, const std::filesystem::path& source) {
  try {
    switch (kind) {
      case SplatFileKind::splat: {
        const OpenedFile file(source.string());
        const std::uint64_t splats = file.size() / kDotSplatRecordSize;
        if (splats == 0) return std::nullopt;
        return RADConversionWeight{splats, 0, file.size(), radConversionBytesPerSplat(0)};
      }
      case SplatFileKind::ply: return weighPLY(source);
      case SplatFileKind::ksplat: return weighKSplat(source);
      case SplatFileKind::spz: return weighSPZ(source);
      case SplatFileKind::sog: return weighSOG(source);
      case SplatFileKind::rad: return weighRAD(source);
      default: return std::nullopt;
    }
  } catch (const PlatformError& error) {
    // A file that cannot be read is the roads' to report; a header they refuse too.
    if (error.domain() == "POSIX") throw;
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void checkRADConversionMemory(const RADConversionWeight& weight, std::uint64_t budgetBytes) {
  const double needed = weight.neededBytes();
  if (needed <= static_cast<double>(budgetBytes)) return;
  throw RADArtifactError::invalidRADInput(
      "Not enough memory to convert " + std::to_string(weight.splats) + " splats: about " +
      std::to_string(static_cast<std::uint64_t>(needed / 1048576.0)) + " MB needed, " +
      std::to_string(budgetBytes >> 20) + " MB available.");
}

}  // namespace nimbrel
