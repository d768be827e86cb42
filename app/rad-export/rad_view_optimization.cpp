/*
 * Converts a splat file into a uniquely named RAD file in a private cache folder, and later
 * deletes such files. A conversion first detects the kind of the source, then prepares and checks
 * the folder, and only then writes; on failure the destination is removed before the error goes
 * on. Deletion opens the folder once and works relative to that descriptor, taking only names of
 * the exact form the naming code produces. The name builder and the name check must therefore
 * change together, or clean-up will pass over the module's own files.
 */
#include "app/rad-export/rad_view_optimization.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <system_error>

#include "app/base/unicode_text.h"
#include "app/base/user_folders.h"
#include "app/base/utf8.h"
#include "app/formats/splat_file_kind.h"

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

// A file name may hold 255 bytes; "-", a 36-character UUID and ".rad" take 41 of them.
constexpr std::size_t kMaxStemBytes = 255 - 41;

// The error number is passed in rather than read from errno here, because some callers report a
// condition they found themselves, such as ELOOP for a link.
[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Two 64-bit draws fill the 16 bytes, and dashes before bytes 4, 6, 8 and 10 give groups of
// 8-4-4-4-12 digits. The digits must stay upper case, since isConvertedName accepts no others.
std::string newUUID() {
  std::random_device device;
  std::mt19937_64 rng((static_cast<std::uint64_t>(device()) << 32) ^ device());
  std::uint8_t b[16];
  for (int i = 0; i < 16; i += 8) {
    const std::uint64_t v = rng();
    for (int k = 0; k < 8; ++k) b[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[b[i] >> 4];
    text += kHex[b[i] & 15];
  }
  return text;
}

bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// stem + "-" + UUID + ".rad" (the extension in any letter case), stem not empty.
bool isConvertedName(const std::string& name) {
  // At least 42 bytes guarantee a stem of one byte or more and keep the subtractions below from
  // wrapping around.
  if (name.size() < 1 + 1 + 36 + 4) return false;
  std::string extension = name.substr(name.size() - 4);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension != ".rad") return false;
  // Counted from the end, as the stem may contain dashes itself. In a 45-byte name with the stem
  // "scan", the separator is at 4, the UUID at 5 to 40 and the extension at 41.
  const std::string uuid = name.substr(name.size() - 40, 36);
  if (name[name.size() - 41] != '-') return false;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // Only the shape is checked; the version and variant digits may be any hex digit.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? uuid[i] != '-' : !isUpperHex(uuid[i])) return false;
  }
  return true;
}

// The folder opened without following a link, and only when this user owns it.
int openFolder(const fs::path& folder) {
  // Holding a descriptor ties later calls to this very folder, even if its path is renamed or
  // replaced meanwhile. The caller closes it; -1 covers every failure.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void unlinkConverted(int folder, const std::string& name) {
  struct stat st {};
  if (!isConvertedName(name)) return;
  // The entry itself is examined, so a symbolic link counts as a link and is left in place even
  // when it points to a regular file. A directory with a matching name is left too.
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  ::unlinkat(folder, name.c_str(), 0);
}

bool allowedScalar(char32_t scalar) {
  return scalar == '-' || scalar == '_' || base::isLetterMarkOrNumber(scalar);
}

std::string trimmed(const std::string& s) {
  // Text made up only of "-" and "_" has no first character to keep and gives an empty string.
  const auto first = s.find_first_not_of("-_");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of("-_") - first + 1);
}

}  // namespace

fs::path viewOptimizationsDirectory() {
  // Without any home folder the answer names a folder that cannot be made, so nothing is written.
  const fs::path cache = base::userCacheFolder().value_or("/nonexistent/.cache");
  // Normalized because isViewOptimizedFile compares this path, as a path, with a normalized
  // parent.
  return (cache / "NimbrelStudio" / "RADViewOptimizations").lexically_normal();
}

std::string viewOptimizedStem(const std::string& text) {
  std::string mapped;
  for (std::size_t i = 0; i < text.size();) {
    const auto scalar = base::decodeUtf8Scalar(text, i);
    // A byte that does not decode counts as length 1, so the loop always moves forward and
    // decoding resumes at the next byte.
    const std::size_t length = scalar ? scalar->length : 1;
    if (scalar && allowedScalar(scalar->value)) {
      mapped.append(text, i, length);
    } else {
      // Runs are not merged: "My Scan (final)" becomes "My-Scan--final-" before trimming.
      mapped += '-';
    }
    i += length;
  }
  std::string stem = trimmed(mapped);
  if (stem.size() > kMaxStemBytes) {
    // Cut at a scalar boundary: never inside a multi-byte sequence.
    std::size_t cut = kMaxStemBytes;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    // Trimmed again because the cut can leave a "-" or "_" at the end. With three-byte letters the
    // limit of 214 falls inside one, so the cut moves back to 213, which is 71 whole letters.
    stem = trimmed(stem.substr(0, cut));
  }
  return stem.empty() ? "scene" : stem;
}

fs::path makeViewOptimizedPath(const fs::path& source) {
  const fs::path folder = viewOptimizationsDirectory();
  // Creates just the cache folder with default permissions. The two levels below are made with
  // mkdir so that they are private from the start, parent first.
  fs::create_directories(folder.parent_path().parent_path());
  for (const fs::path& step : {folder.parent_path(), folder}) {
    // An existing entry is accepted here whatever it is; the checks below decide whether the last
    // one will do.
    if (::mkdir(step.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create folder", step, errno);
  }
  struct stat st {};
  // lstat, unlike stat, reports a symbolic link as itself, without which the next test could not
  // find one.
  if (::lstat(folder.c_str(), &st) != 0) fail("cannot inspect folder", folder, errno);
  if (S_ISLNK(st.st_mode)) fail("folder is a symbolic link", folder, ELOOP);
  if (!S_ISDIR(st.st_mode)) fail("not a folder", folder, ENOTDIR);
  if (st.st_uid != ::geteuid()) fail("folder belongs to another user", folder, EPERM);
  // Any group or other permission bit triggers the change: 0774 & 077 is 074, so the folder goes
  // back to 0700. This comes after the owner check, as an ordinary user can only change the mode
  // of their own folder.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    fail("cannot restrict folder", folder, errno);
  }
  // Only the name is made here; the file does not exist until the conversion writes it.
  return folder / (viewOptimizedStem(source.stem().string()) + "-" + newUUID() + ".rad");
}

bool isViewOptimizedFile(const fs::path& path) {
  // Works on the text of the path alone, so the file need not exist. "sub/../a.rad" under the
  // folder counts as directly inside it, "sub/a.rad" does not.
  const fs::path normal = fs::absolute(path).lexically_normal();
  std::string extension = normal.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".rad" && normal.parent_path() == viewOptimizationsDirectory();
}

void removeViewOptimizedFile(const fs::path& path) {
  if (!isViewOptimizedFile(path)) return;
  const int folder = openFolder(viewOptimizationsDirectory());
  if (folder < 0) return;
  // Just the file name is handed on, to be looked up in the opened folder; the path is not walked
  // again.
  unlinkConverted(folder, fs::absolute(path).lexically_normal().filename().string());
  ::close(folder);
}

void removeViewOptimizationsDirectory() {
  const fs::path path = viewOptimizationsDirectory();
  const int folder = openFolder(path);
  if (folder < 0) return;
  // closedir also closes the descriptor given to fdopendir, so the listing gets a duplicate and
  // the original stays open for the unlinking.
  const int listing = ::dup(folder);
  if (DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr) {
    // Names are collected before anything is unlinked, so the listing is not read while its folder
    // changes.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
    for (const std::string& name : names) unlinkConverted(folder, name);
  } else if (listing >= 0) {
    ::close(listing);
  }
  ::close(folder);
  ::rmdir(path.c_str());  // only succeeds when nothing else is left in it
}

fs::path optimizeSplatFileForViewing(const fs::path& source, const RADExportProgress& progress,
                                     const tasks::CancelToken& cancel) {
  const SplatFileKind kind = detectSplatFileKindOfLocalFile(source);
  if (kind == SplatFileKind::rad) {
    // The caller may pass no callback. One that is given still sees completion, although nothing
    // was converted.
    if (progress) progress(1.0);
    return source;
  }
  // Outside the try block: if this throws, there is no destination to remove.
  const fs::path destination = makeViewOptimizedPath(source);
  try {
    convertSplatFileToRAD(source, destination, progress, cancel);
  } catch (...) {
    // Cancellation passes through here too. If the conversion failed before creating the file, the
    // removal finds nothing and does nothing, and the rethrow keeps the original exception type.
    removeViewOptimizedFile(destination);
    throw;
  }
  return destination;
}

}  // namespace nimbrel
