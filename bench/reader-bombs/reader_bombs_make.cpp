// reader_bombs_make FOLDER: writes the reader bombs into FOLDER, one file each:
//   spz-50m-sh0.spz   50,000,000 splats of degree 0, all zeros (about 1 MB)
//   spz-10m-sh3.spz   10,000,000 splats of degree 3, all zeros (about 620 KB)
//   sog-pixels.sog    count 2^26, five solid lossless WebPs of 11585 x 11585 (a few hundred bytes)
//   sog-pixels-sh.sog the same with an SH palette, whose labels image is a sixth such image
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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
  return 0;
}
