#include "tools/splat-dump/splat_dump.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <new>
#include <ostream>
#include <vector>

#include "app/formats/dot_splat_record.h"
#include "app/formats/file_bytes.h"
#include "app/formats/file_refusals.h"
#include "app/formats/ksplat.h"
#include "app/formats/ksplat_sections.h"
#include "app/formats/ply_decode_params.h"
#include "app/formats/ply_header.h"
#include "app/formats/sh_sidecar_file.h"
#include "app/formats/sog.h"
#include "app/formats/splat_file_kind.h"
#include "app/formats/spz.h"
#include "app/rad-export/rad_export_errors.h"
#include "app/rad-export/rad_ply_decoder.h"
#include "app/rad/open_rad_source.h"
#include "app/rad/rad_paged_reading.h"
#include "app/splat/byte_cursor.h"
#include "app/splat/half.h"

namespace nimbrel {

namespace {

// Values shown that are not finite: a file holding them decodes to nothing a renderer can draw,
// so the dump ends with an error after showing them.
thread_local std::int64_t nonFiniteShown = 0;

std::string number(double v) {
  if (!std::isfinite(v)) ++nonFiniteShown;
  char text[40];
  std::snprintf(text, sizeof text, "%.9g", v);
  return text;
}

// Regular files only, as every reader takes them (a FIFO would hold the dump for ever), and read
// as the readers shown read them, no further than the rows shown need: a header, then the rows.

// Band b of a splat: 9, 15 or 21 values, coefficient j of channel c at 3j + c.
void shColumns(int degree, std::ostream& out) {
  const int coefficients = (degree + 1) * (degree + 1) - 1;
  for (int j = 0; j < coefficients; ++j) {
    for (const char* c : {"r", "g", "b"}) out << ",sh_" << j << "_" << c;
  }
}

// The first rows of a standard PLY: on from the header held in `bytes`, those rows are read,
// nothing after them.
void dumpPLYRows(const OpenedFile& file, FileBytes& bytes, const PLYHeaderInfo& info, std::int64_t rows,
                 std::ostream& out) {
  const auto shown = static_cast<std::uint64_t>(std::min(rows, info.vertexCount));
  const std::uint64_t end = static_cast<std::uint64_t>(info.bodyOffset) + shown * static_cast<std::uint64_t>(info.vertexStride);
  bytes.holdDeclared(file, [end](headread::HeadSource&) { return DeclaredAnswer::found(end); });
  // The export's CPU reader: values as a conversion sees them (linear scales, colours and
  // opacities, unit rotations, half-precision rounding).
  const RADReadScene scene = RADPLYDecoder::decodeFirstRows(bytes.bytes(), file.size(), rows);
  out << "x,y,z,scale_0,scale_1,scale_2,rot_x,rot_y,rot_z,rot_w,red,green,blue,opacity";
  shColumns(scene.shDegree, out);
  out << "\n";
  for (std::int64_t i = 0; i < std::min<std::int64_t>(rows, scene.splats.size()); ++i) {
    const RADSplat& s = scene.splats[i];
    out << number(s.center[0]) << "," << number(s.center[1]) << "," << number(s.center[2]);
    for (float v : s.scale) out << "," << number(v);
    for (float v : s.quat) out << "," << number(v);
    for (float v : s.rgb) out << "," << number(v);
    out << "," << number(s.opacity);
    const int degree = scene.shDegree;
    if (degree >= 1) for (float v : s.sh1) out << "," << number(v);
    if (degree >= 2) for (float v : s.sh2) out << "," << number(v);
    if (degree >= 3) for (float v : s.sh3) out << "," << number(v);
    out << "\n";
  }
}

// The file URL of a local path, escaped so any byte of the name survives.
std::string fileURL(const std::string& path) {
  const std::string absolute = std::filesystem::absolute(path).string();
  std::string url = "file://";
  for (const unsigned char c : absolute) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      url += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      url += escaped;
    }
  }
  return url;
}

bool isWebURL(const std::string& path) {
  auto startsWith = [&](const char* prefix) {
    const std::string p(prefix);
    if (path.size() < p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(path[i])) != p[i]) return false;
    }
    return true;
  };
  return startsWith("http://") || startsWith("https://");
}

// The status of a dump that read its file: rows with values that are not finite fail it.
int finishDump(std::ostream& out, std::ostream& err) {
  if (nonFiniteShown == 0) return 0;
  out.flush();
  err << "error: " << nonFiniteShown << " values in the rows shown are not finite\n";
  return 1;
}

// A local path or an http(s) URL, which is read as a RAD through the app's HTTP source.
void dumpRAD(const std::string& path, std::int64_t rows, std::ostream& out) {
  const auto source = openRADSource(isWebURL(path) ? path : fileURL(path));
  const RADMetadataRead m = readRADMetadata(*source);
  // Rows from the first chunks would read whole from a file cut after them: the size its header
  // declares is checked first, in the words rad-convert uses.
  const auto held = static_cast<std::uint64_t>(std::max<std::int64_t>(source->length(), 0));
  if (m.declaredBytes > held) {
    throw std::runtime_error(cutShortText(m.declaredBytes, held));
  }
  out << "version: " << m.meta.version << "\n";
  out << "type: " << m.meta.type << "\n";
  out << "lodTree: " << (m.meta.lodTree ? "true" : "false") << "\n";
  out << "chunks: " << m.meta.chunks.size() << "\n";
  out << "chunksStart: " << m.chunksStart << "\n";
  out << "splats: " << m.meta.count << "\n";
  bool header = false;
  std::int64_t printed = 0;
  for (std::size_t c = 0; c < m.meta.chunks.size() && printed < rows; ++c) {
    const RADSplatValues v =
        decodeRADChunkPagedValues(*source, m.meta, m.chunksStart, static_cast<std::int64_t>(c));
    const int degree = radSHDegree(v);
    if (!header) {
      out << "shDegree: " << degree << "\n";
      out << "x,y,z,scale_0,scale_1,scale_2,rot_x,rot_y,rot_z,rot_w,red,green,blue,opacity";
      if (m.meta.lodTree) out << ",child_count,child_start";
      shColumns(degree, out);
      out << "\n";
      header = true;
    }
    for (std::int64_t i = 0; i < v.count && printed < rows; ++i, ++printed) {
      for (int a = 0; a < 3; ++a) out << (a ? "," : "") << number(v.centers[3 * i + a]);
      for (int a = 0; a < 3; ++a) out << "," << number(v.scales[3 * i + a]);
      for (int a = 0; a < 4; ++a) out << "," << number(v.rotations[4 * i + a]);
      for (int a = 0; a < 3; ++a) out << "," << number(v.colors[3 * i + a]);
      out << "," << number(v.opacities[i]);
      if (m.meta.lodTree && !v.childCounts.empty()) {
        out << "," << v.childCounts[i] << "," << v.childStarts[i];
      }
      const std::array<int, 3> per{9, 15, 21};
      for (int b = 0; b < degree; ++b) {
        for (int k = 0; k < per[b]; ++k) {
          out << "," << (v.shBands[b].empty() ? std::string("0") : number(v.shBands[b][per[b] * i + k]));
        }
      }
      out << "\n";
    }
  }
}

// The header facts come from the renderer's header parser, which refuses a standard PLY without
// scale_*, rot_*, opacity or f_dc_*; the RAD export's reader (the rows below) fills such missing
// values with defaults instead. The two differ on purpose: the renderer uploads the named columns
// as they are, the export converts whatever a trainer or tool wrote. So a file can be converted
// that this dump refuses.
void dumpPLY(const std::string& path, std::int64_t rows, std::ostream& out) {
  // The header alone, wherever it ends; its facts come from the renderer's parser. The rows shown
  // are read on from it.
  const OpenedFile file(path);
  FileBytes head(file, plyHeaderExtent);
  const PLYHeaderInfo info = parsePLYHeader(head.bytes());
  // Every reader refuses a file shorter than the sections its header declares before it reads any,
  // whatever it would show of it; so does the dump, in the export reader's words.
  if (validatePLYDataSections(file.size(), info)) throw RADArtifactError::invalidPLY("PLY payload is truncated.");
  out << "layout: " << (info.isCompressed ? "compressed" : "standard") << "\n";
  out << "bodyOffset: " << info.bodyOffset << "\n";
  out << "vertexStride: " << info.vertexStride << "\n";
  out << "shDegree: " << info.shDegree << "\n";
  out << "shCoeffCount: " << info.shCoeffCount << "\n";
  if (info.chunkCount) out << "chunkCount: " << *info.chunkCount << "\n";
  if (info.chunkStride) out << "chunkStride: " << *info.chunkStride << "\n";
  if (info.shStride) out << "shStride: " << *info.shStride << "\n";
  // In row order, which is how the file lays them out.
  std::vector<std::pair<std::int64_t, std::string>> byOffset;
  for (const auto& [name, offset] : info.propertyOffsets) byOffset.emplace_back(offset, name);
  std::sort(byOffset.begin(), byOffset.end());
  out << "properties:";
  for (const auto& [offset, name] : byOffset) out << " " << name << "@" << offset;
  out << "\n";
  out << "splats: " << info.vertexCount << "\n";
  if (info.isCompressed) {
    out << "rows: none (compressed PLY bodies are decoded on the GPU)\n";
  } else {
    dumpPLYRows(file, head, info, rows, out);
  }
}

void dumpSPZ(std::span<const std::uint8_t> bytes, std::int64_t rows, std::ostream& out) {
  // Only the rows printed are kept; the rest of the stream is inflated and checked through a
  // window, so a small file claiming gigabytes of splats costs what it prints.
  const SPZFirstPoints first = gunzipSPZFirstPoints(bytes, static_cast<std::uint64_t>(rows));
  const std::vector<std::uint8_t>& inflated = first.data;
  out << "inflatedBytes: " << first.inflatedBytes << "\n";
  if (inflated.size() >= 8) out << "version: " << splat::u32LEAt(inflated, 4) << "\n";
  if (inflated.size() >= 16 && splat::u32LEAt(inflated, 4) != 1) {
    out << "fractionalBits: " << int(inflated[13]) << "\n";
    out << "flags: " << int(inflated[14]) << "\n";
  }
  const GaussianCloud cloud = parseSPZ(inflated);
  out << "shDegree: " << cloud.shDegree << "\n";
  out << "antialiased: " << (cloud.antialiased ? "true" : "false") << "\n";
  out << "splats: " << first.declaredPoints << "\n";
  const int k = cloud.shDegree == 0 ? 0 : cloud.shDegree == 1 ? 3 : cloud.shDegree == 2 ? 8 : 15;
  out << "x,y,z,log_scale_0,log_scale_1,log_scale_2,rot_x,rot_y,rot_z,alpha_u8,red_u8,green_u8,"
         "blue_u8";
  for (int j = 0; j < k; ++j) {
    for (const char* c : {"r", "g", "b"}) out << ",sh_" << j << "_" << c;
  }
  out << "\n";
  for (std::int64_t i = 0; i < std::min(rows, cloud.numPoints); ++i) {
    const auto& p = cloud.positions[i];
    const auto& s = cloud.scalesExp[i];
    const auto& r = cloud.rotationsXYZ[i];
    const auto& c = cloud.colorsU8[i];
    out << number(p[0]) << "," << number(p[1]) << "," << number(p[2]) << "," << number(s[0])
        << "," << number(s[1]) << "," << number(s[2]) << "," << number(r[0]) << ","
        << number(r[1]) << "," << number(r[2]) << "," << int(cloud.alphasU8[i]) << ","
        << int(c[0]) << "," << int(c[1]) << "," << int(c[2]);
    for (int j = 0; j < k; ++j) {
      for (float v : (*cloud.shCoeffs)[i * k + j]) out << "," << number(v);
    }
    out << "\n";
  }
}

// As the renderer's .splat load and the RAD export read it: a file that ends inside a record is
// refused as cut short.
void dumpDotSplat(const std::string& path, std::int64_t rows, std::ostream& out) {
  const OpenedFile file(path);
  if (const auto reason = dotSplatCutShortReason(std::filesystem::path(path).filename().string(), file.size())) {
    throw std::runtime_error(*reason);
  }
  const auto count = static_cast<std::int64_t>(file.size() / kDotSplatRecordSize);
  // The readers refuse such bytes; a dump of their rows would pass text off as a scene. The check
  // reads the records a block at a time, and only the rows shown are kept.
  if (count > 0 && !looksLikeDotSplatFile(file)) throw std::runtime_error(kNotDotSplatRecords);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min(rows, count) * kDotSplatRecordSize));
  file.read(0, bytes);
  out << "splats: " << count << "\n";
  out << "x,y,z,scale_0,scale_1,scale_2,red_u8,green_u8,blue_u8,alpha_u8,rot_w_u8,rot_x_u8,"
         "rot_y_u8,rot_z_u8\n";
  for (std::int64_t i = 0; i < std::min(rows, count); ++i) {
    const auto r = decodeDotSplatRecord(bytes, i * kDotSplatRecordSize, i);
    if (!r) break;
    out << number(r->position[0]) << "," << number(r->position[1]) << ","
        << number(r->position[2]) << "," << number(r->scale[0]) << "," << number(r->scale[1])
        << "," << number(r->scale[2]);
    for (std::uint8_t b : r->color) out << "," << int(b);
    for (std::uint8_t b : r->rotation) out << "," << int(b);
    out << "\n";
  }
}

void dumpSOG(const std::string& path, std::int64_t rows, std::ostream& out) {
  const OpenedFile file(path);
  const SimpleZipArchive archive(file);
  std::vector<std::string> names;
  for (const auto& [name, entry] : archive.entriesByName) names.push_back(name);
  std::sort(names.begin(), names.end());
  out << "entries:";
  for (const std::string& name : names) out << " " << name;
  out << "\n";
  // Read before its label is written: a count the images cannot hold is refused there.
  const std::int64_t declared = loadSOGMeta(archive);
  out << "declaredCount: " << declared << "\n";
  const SOGDecoded d = decodeSOG(archive, std::max<std::int64_t>(rows, 1));
  out << "shDegree: " << d.shDegree << "\n";
  out << "x,y,z,scale_0,scale_1,scale_2,rot_x,rot_y,rot_z,rot_w,red,green,blue,alpha\n";
  for (std::int64_t i = 0; i < std::min(rows, d.count); ++i) {
    for (int a = 0; a < 3; ++a) out << number(d.centers[3 * i + a]) << ",";
    for (int a = 0; a < 3; ++a) out << number(d.scales[3 * i + a]) << ",";
    for (int a = 0; a < 4; ++a) out << number(d.quats[4 * i + a]) << ",";
    for (int a = 0; a < 3; ++a) out << number(d.rgbs[3 * i + a]) << ",";
    out << number(d.alphas[i]) << "\n";
  }
}

void dumpKSplat(std::span<const std::uint8_t> bytes, std::int64_t rows, std::ostream& out) {
  const KSplatHeader h = parseKSplatHeader(bytes);
  out << "version: " << int(h.majorVersion) << "." << int(h.minorVersion) << "\n";
  out << "compressionLevel: " << h.compressionLevel << "\n";
  out << "sections: " << h.sectionTableLength << "\n";
  out << "shBounds: " << number(h.shLowerBound) << " " << number(h.shUpperBound) << "\n";
  out << "splats: " << h.splatCount << "\n";
  // Decoding all splats proves the file whole; only the first rows are printed. As in the
  // renderer's load, the header's count must be met; the RAD export's reader takes that count
  // only as a hint and converts the splats the sections hold, so it accepts a file whose count
  // was changed. Both share the section walk, so every other layout fault fails in both.
  const KSplatDecoded d = decodeKSplat(bytes, h, h.splatCount);
  out << "shDegree: " << d.shDegree << "\n";
  out << "x,y,z,red,green,blue,alpha,cov_xx,cov_xy,cov_xz,cov_yy,cov_yz,cov_zz\n";
  for (std::int64_t i = 0; i < std::min<std::int64_t>(rows, d.splats.size()); ++i) {
    const Splat& s = d.splats[i];
    out << number(s.position[0]) << "," << number(s.position[1]) << "," << number(s.position[2]);
    for (std::uint16_t v : {s.color.r, s.color.g, s.color.b, s.color.a, s.covA.x, s.covA.y,
                            s.covA.z, s.covB.x, s.covB.y, s.covB.z}) {
      out << "," << number(halfToFloat(v));
    }
    out << "\n";
  }
}

// The header's fields and the file's size against them; the payload itself is not read.
void dumpSHSidecar(const std::string& path, std::ostream& out) {
  const FileBytes file(path, [](std::span<const std::uint8_t>) -> std::uint64_t { return kSHSidecarHeaderBytes; });
  const std::span<const std::uint8_t> bytes = file.bytes();
  if (bytes.size() < static_cast<std::size_t>(kSHSidecarHeaderBytes)) {
    throw std::runtime_error("SH sidecar too small");
  }
  const char* const fields[] = {"magic", "version", "shDegree", "pointCount", "coefficientsPerPoint"};
  for (int f = 0; f < 5; ++f) {
    char text[16];
    std::snprintf(text, sizeof text, f == 0 ? "0x%08x" : "%u", splat::u32LEAt(bytes, 4 * f));
    out << fields[f] << ": " << text << "\n";
  }
  const std::uint64_t expected =
      kSHSidecarHeaderBytes + std::uint64_t{splat::u32LEAt(bytes, 12)} * splat::u32LEAt(bytes, 16) * 6;
  out << "payloadBytes: " << file.fileSize() - kSHSidecarHeaderBytes << "\n";
  out << "sizeMatchesHeader: " << (file.fileSize() == expected ? "true" : "false") << "\n";
}

}  // namespace

bool parseSplatDumpArguments(int argc, const char* const* argv, SplatDumpOptions& options,
                             std::string& error) {
  bool havePath = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rows") {
      if (i + 1 >= argc) {
        error = "--rows needs a number";
        return false;
      }
      const std::string value = argv[++i];
      char* end = nullptr;
      const long long rows = std::strtoll(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || rows < 0) {
        error = "--rows needs a number of 0 or more, not '" + value + "'";
        return false;
      }
      options.rows = rows;
    } else if (!havePath) {
      options.path = arg;
      havePath = true;
    } else {
      error = "unexpected argument '" + arg + "'";
      return false;
    }
  }
  if (!havePath) {
    error = "missing FILE";
    return false;
  }
  return true;
}

int runSplatDump(const SplatDumpOptions& options, std::ostream& out, std::ostream& err) {
  nonFiniteShown = 0;
  try {
    if (std::filesystem::path(options.path).extension() == ".shbin") {
      out << "file: " << options.path << "\n";
      out << "kind: SH sidecar\n";
      dumpSHSidecar(options.path, out);
      return 0;
    }
    if (isWebURL(options.path)) {
      out << "file: " << options.path << "\n";
      out << "kind: " << splatFileKindName(SplatFileKind::rad) << " (" << static_cast<int>(SplatFileKind::rad)
          << ")\n";
      dumpRAD(options.path, options.rows, out);
      return finishDump(out, err);
    }
    const SplatFileKind kind = detectSplatFileKindOfLocalFile(options.path);
    out << "file: " << options.path << "\n";
    out << "kind: " << splatFileKindName(kind) << " (" << static_cast<int>(kind) << ")\n";
    switch (kind) {
      case SplatFileKind::ply:
        dumpPLY(options.path, options.rows, out);
        break;
      case SplatFileKind::rad: dumpRAD(options.path, options.rows, out); break;
      // Read whole (a gzip stream declares no length), unless its first bytes refuse it.
      case SplatFileKind::spz: dumpSPZ(readSPZFile(options.path).bytes(), options.rows, out); break;
      case SplatFileKind::splat: dumpDotSplat(options.path, options.rows, out); break;
      case SplatFileKind::sog: dumpSOG(options.path, options.rows, out); break;
      case SplatFileKind::ksplat:
        dumpKSplat(FileBytes(options.path, ksplatDeclaredBytes).bytes(), options.rows, out);
        break;
      case SplatFileKind::unsupported:
        err << "error: not a splat scene file this tool knows\n";
        return 1;
      default:
        out << "reader: not available yet\n";
        break;
    }
    return finishDump(out, err);
  } catch (const std::bad_alloc&) {
    out.flush();
    err << "error: not enough memory to read this file; its sizes may be damaged\n";
    return 1;
  } catch (const RADArtifactError& e) {
    // The export's texts speak of the PLY the app's trainer wrote; here the file is the user's.
    out.flush();
    err << "error: " << (e.kind() == RADArtifactError::Kind::invalidPLY ? "the PLY cannot be read: " : "")
        << e.message() << "\n";
    return 1;
  } catch (const std::exception& e) {
    out.flush();
    err << "error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace nimbrel
