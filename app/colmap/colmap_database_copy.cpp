#include "app/colmap/colmap_database_copy.h"

namespace nimbrel::colmap {
namespace fs = std::filesystem;

void copyColmapDatabase(const fs::path& source, const fs::path& copy) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove_all(copy.string() + suffix);
  fs::copy_file(source, copy);
}

}  // namespace nimbrel::colmap
