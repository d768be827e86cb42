// reader_bombs_make FOLDER: writes the reader bombs into FOLDER, one file each:
//   spz-50m-sh0.spz   50,000,000 splats of degree 0, all zeros (about 1 MB)
//   spz-10m-sh3.spz   10,000,000 splats of degree 3, all zeros (about 620 KB)
//   sog-pixels.sog    count 2^26, five solid lossless WebPs of 11585 x 11585 (a few hundred bytes)
//   sog-pixels-sh.sog the same with an SH palette, whose labels image is a sixth such image
//   sog-meta-1000m.sog  32 splats whose meta.json inflates to 1,000 MiB of white space (about 1 MB)
// and files of 6 GB whose headers declare a few bytes (sparse: a hole after them, no disk):
//   ply-sparse.ply    a PLY header declaring one vertex and no property
//   ksplat-sparse.ksplat  a KSplat of one splat at level 0
//   sog-sparse.sog    a SOG of one splat whose directory lies 4.2 GB in, after a hole
// and a file of 1.5 GB whose header declares more than it holds:
//   ply-1e9-sparse.ply  a PLY header of 14 float properties declaring 10^9 vertices
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/formats/ksplat_test_support.h"
#include "app/formats/reader_bombs_test_support.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: reader_bombs_make FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  auto write = [&](const char* name, const nimbrel::bombs::Bytes& bytes) {
    std::ofstream file(folder / name, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file) {
      std::fprintf(stderr, "error: cannot write %s\n", (folder / name).c_str());
      std::exit(1);
    }
    std::printf("%s %zu bytes\n", name, bytes.size());
  };
  write("spz-50m-sh0.spz", nimbrel::bombs::zeroSPZ(50'000'000, 0));
  write("spz-10m-sh3.spz", nimbrel::bombs::zeroSPZ(10'000'000, 3));
  write("sog-pixels.sog", nimbrel::bombs::solidSOG(std::int64_t{1} << 26, 11585, false));
  write("sog-pixels-sh.sog", nimbrel::bombs::solidSOG(std::int64_t{1} << 26, 11585, true));
  write("sog-meta-1000m.sog", nimbrel::bombs::solidSOG(32, 8, false, std::uint64_t{1000} << 20));
  namespace bombs = nimbrel::bombs;
  auto writeSparse = [&](const char* name, const std::vector<bombs::Piece>& pieces, std::uint64_t size) {
    try {
      bombs::writeSparseFile((folder / name).string(), pieces, size);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "error: %s\n", e.what());
      std::exit(1);
    }
    std::printf("%s %llu bytes, sparse\n", name, static_cast<unsigned long long>(size));
  };
  writeSparse("ply-sparse.ply", {{0, bombs::plyHeaderWithoutProperties()}}, bombs::kSparseFileBytes);
  nimbrel::ksplattest::File ksplat;
  nimbrel::ksplattest::Section section;
  section.splats.emplace_back();
  ksplat.sections.push_back(section);
  writeSparse("ksplat-sparse.ksplat", {{0, nimbrel::ksplattest::write(ksplat)}}, bombs::kSparseFileBytes);
  const auto sog = bombs::zipWithHoleBeforeDirectory(bombs::solidSOG(1, 1), 4'200'000'000);
  writeSparse("sog-sparse.sog", sog, sog.back().offset + sog.back().bytes.size());
  std::string header = "ply\nformat binary_little_endian 1.0\nelement vertex 1000000000\n";
  for (const char* property : {"x", "y", "z", "f_dc_0", "f_dc_1", "f_dc_2", "opacity", "scale_0", "scale_1", "scale_2",
                               "rot_0", "rot_1", "rot_2", "rot_3"}) {
    header += std::string("property float ") + property + "\n";
  }
  header += "end_header\n";
  writeSparse("ply-1e9-sparse.ply", {{0, bombs::Bytes(header.begin(), header.end())}}, 1'500'000'000);
  return 0;
}
