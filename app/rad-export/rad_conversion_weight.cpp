#include "app/rad-export/rad_conversion_weight.h"

#include <algorithm>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "app/formats/dot_splat_record.h"
#include "app/formats/file_bytes.h"
#include "app/formats/file_refusals.h"
#include "app/formats/ksplat.h"
#include "app/formats/ksplat_sections.h"
#include "app/formats/ply_header.h"
#include "app/formats/sog.h"
#include "app/formats/spz.h"
#include "app/platform/errors/platform_error.h"
#include "app/rad-export/rad_export_errors.h"
#include "app/rad-export/rad_ply_decoder.h"
#include "app/rad-export/rad_splat.h"
#include "app/rad/rad_errors.h"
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

[[noreturn]] void failCutShort(std::uint64_t declared, std::uint64_t held) {
  throw std::runtime_error(cutShortText(declared, held));
}

RADConversionWeight weighPLY(RADSourceFile& source) {
  source.bytes.holdDeclared(source.file, plyHeaderExtent);
  const std::span<const std::uint8_t> head = source.bytes.bytes();
  const std::optional<RADPLYDecoder::DeclaredScene> declared = RADPLYDecoder::declaredScene(head);
  // The reader's own words for a header it refuses.
  if (!declared) {
    RADPLYDecoder::decode(head);
    throw RADArtifactError::invalidPLY("PLY header is not one the reader takes.");
  }
  if (declared->bytes > source.file.size()) throw RADArtifactError::invalidPLY("PLY payload is truncated.");
  return RADConversionWeight{static_cast<std::uint64_t>(std::max<std::int64_t>(declared->splats, 0)),
                             declared->shDegree, declared->bytes, radConversionBytesPerSplat(declared->shDegree)};
}

RADConversionWeight weighKSplat(const std::filesystem::path& source) {
  const FileBytes table(source.string(), ksplatTableBytes);
  const KSplatHeader header = parseKSplatHeader(table.bytes());
  const std::uint64_t bytes = ksplatDeclaredBytes(table.bytes());
  if (bytes > table.fileSize()) failCutShort(bytes, table.fileSize());
  const std::uint64_t splats = std::max<std::uint64_t>(header.splatCount, ksplatSectionSplats(table.bytes(), header));
  // A section's degree is read with its records; the largest is counted.
  return RADConversionWeight{splats, 3, bytes, radConversionBytesPerSplat(3)};
}

RADConversionWeight weighSPZ(RADSourceFile& source) {
  // The roads read the stream whole (a gzip stream declares no length); its header is inflated
  // from the first bytes alone.
  SPZHeadAnswer head;
  source.bytes.holdWhatIsRead(source.file, [&head](headread::HeadSource& file) { head = readSPZHead(file); });
  if (head.kind != SPZHeadAnswer::Kind::value) throw SPZError::invalidFormat(head.reason);
  const SPZDeclaredSize& declared = head.value;
  const int degree = clampedDegree(declared.shDegree);
  return RADConversionWeight{declared.points, degree, source.file.size(),
                             radConversionBytesPerSplat(degree, spzReaderBytesPerSplat(declared))};
}

RADConversionWeight weighSOG(const std::filesystem::path& source) {
  const OpenedFile file(source.string());
  const SimpleZipArchive archive(file);
  const std::int64_t declared = std::max<std::int64_t>(loadSOGMeta(archive), 0);
  const int degree = clampedDegree(loadSOGSHDegree(archive));
  // Read entry by entry: only the decoded arrays count.
  return RADConversionWeight{static_cast<std::uint64_t>(declared), degree, 0,
                             radConversionBytesPerSplat(degree, sogReaderBytesPerSplat(degree))};
}

RADConversionWeight weighRAD(const std::filesystem::path& source) {
  // The fixed header, then the metadata it counts.
  const OpenedFile file(source.string());
  headread::FileHeadSource bytes = file.headSource();
  std::exception_ptr error;
  const headread::HeadAnswer<RADMetadataRead> head = answerRADHead(bytes, &error);
  if (head.kind != headread::HeadAnswer<RADMetadataRead>::Kind::value) {
    if (error) std::rethrow_exception(error);
    throw radError(RADErrorCode::truncatedMetadata, head.reason);
  }
  const std::uint64_t declared = head.value.declaredBytes;
  if (declared > file.size()) failCutShort(declared, file.size());
  return RADConversionWeight{static_cast<std::uint64_t>(std::max<std::int64_t>(head.value.meta.count, 0)), 3,
                             declared, kRADCopyBytesPerSplat};
}

// A conversion is never run unweighed: the roads would hold what the header declares, unchecked.
RADArtifactError unweighed(const std::filesystem::path& source, const std::string& reason) {
  return RADArtifactError::invalidRADInput(source.filename().string() + " cannot be converted: " + reason);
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

RADConversionWeight weighRADConversion(SplatFileKind kind, const std::filesystem::path& source) {
  RADSourceFile file(source);
  return weighRADConversion(kind, file);
}

RADConversionWeight weighRADConversion(SplatFileKind kind, RADSourceFile& file) {
  const std::filesystem::path& source = file.path;
  try {
    switch (kind) {
      case SplatFileKind::splat:
        return RADConversionWeight{file.file.size() / kDotSplatRecordSize, 0, file.file.size(),
                                   radConversionBytesPerSplat(0)};
      case SplatFileKind::ply: return weighPLY(file);
      case SplatFileKind::ksplat: return weighKSplat(source);
      case SplatFileKind::spz: return weighSPZ(file);
      case SplatFileKind::sog: return weighSOG(source);
      case SplatFileKind::rad: return weighRAD(source);
      default: break;
    }
    throw std::runtime_error("it is of no kind the export reads");
  } catch (const PlatformError& error) {
    // A read error names the file already.
    if (error.domain() == "POSIX") throw;
    throw unweighed(source, error.what());
  } catch (const RADArtifactError& error) {
    throw unweighed(source, error.message());
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& error) {
    throw unweighed(source, error.what());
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
