/*
 * Turns names from user files into names that can be used in an output folder, and finds ones that
 * are still free. Text is first reduced by sanitizedFileStem, then base::firstFreeName tries
 * numbered variants against a test that each caller supplies. For folders and destination files
 * that test looks at the disk; for staged names it looks at the caller's set of names already
 * given out. Only makeFreshFolder creates anything on disk, so a path from uniqueDestinationPath
 * isn't reserved until the caller writes to it.
 */
#include "app/input-prep/file_names.h"

#include <vector>

#include "app/base/file_system.h"
#include "app/base/unicode_text.h"
#include "app/base/utf8.h"
#include "app/records/image_geometry.h"

namespace nimbrel::inputprep {

namespace fs = std::filesystem;

namespace {

// The extension comes without its dot; an empty one adds nothing, so "README" doesn't become
// "README.".
std::string withExtension(const std::string& name, const std::string& extension) {
  return extension.empty() ? name : name + "." + extension;
}

}  // namespace

// Walks the text one Unicode character at a time, so a multi-byte character is kept whole or
// replaced by a single "_". "My Trip (2)" becomes "My_Trip__2_" and, after trimming, "My_Trip__2".
std::string sanitizedFileStem(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const auto scalar = base::decodeUtf8Scalar(text, at);
    const std::size_t length = scalar ? scalar->length : 1;  // a bad byte is one other character
    const bool keep = scalar && (scalar->value == '-' || scalar->value == '_' ||
                                 base::isLetterMarkOrNumber(scalar->value));
    out += keep ? text.substr(at, length) : std::string("_");
    at += length;
  }
  // Trimming can't tell a replaced character from an underscore that was in the text, so "_a_"
  // gives "a". Empty text and text of nothing but underscores both end as "media", so the result
  // is never empty.
  std::size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return "media";
  std::size_t last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

fs::path makeFreshFolder(const fs::path& parent, const std::string& baseName) {
  const auto taken = [&](const std::string& name) {
    return base::existsWithoutFollowingLinks(parent / name);
  };
  for (;;) {
    const fs::path candidate = parent / base::firstFreeName(baseName, taken);
    // create_directory makes a single level and needs an existing parent.
    fs::create_directories(parent);
    // Another writer may have taken the name since it was tested: then look again.
    if (fs::create_directory(candidate)) return candidate;
  }
}

// The name is tested together with its lower-cased extension, so "a.png" doesn't block "a.jpg",
// and the number lands before the dot: "a-1.jpg". Two calls with no file written in between return
// the same path.
fs::path uniqueDestinationPath(const fs::path& folder, const std::string& stem,
                              const std::string& extension) {
  const std::string safeExtension = base::lowercased(extension);
  return folder / withExtension(base::firstFreeName(sanitizedFileStem(stem),
                                                    [&](const std::string& name) {
                                                      return base::existsWithoutFollowingLinks(
                                                          folder / withExtension(name, safeExtension));
                                                    }),
                                safeExtension);
}

std::string flatStagedFileName(const fs::path& imagePath, const fs::path& baseFolder,
                               std::set<std::string>& usedNames) {
  std::string relative = records::relativePathForFile(imagePath, baseFolder);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    // Empty pieces, as from a leading or doubled slash, are dropped; sanitizedFileStem would turn
    // each into "media".
    if (slash > start) pieces.push_back(relative.substr(start, slash - start));
    start = slash + 1;
  }
  // Keeps back() and pop_back() below valid when the relative path yields no piece.
  if (pieces.empty()) pieces.push_back(imagePath.filename().string());
  std::string fileName = pieces.back();
  pieces.pop_back();
  // The last dot splits the name: "d.tar.GZ" gives the stem "d.tar", later "d_tar", and the
  // extension "gz". ".hidden" has an empty stem and becomes "media.hidden".
  std::size_t dot = fileName.rfind('.');
  std::string stem = dot == std::string::npos ? fileName : fileName.substr(0, dot);
  std::string extension = dot == std::string::npos ? "" : base::lowercased(fileName.substr(dot + 1));
  pieces.push_back(stem);
  std::string joined;
  // Pieces may contain "__" themselves, so "a/b" and a file named "a__b" both join to "a__b"; the
  // search below separates them.
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined += "__";
    joined += sanitizedFileStem(pieces[i]);
  }
  std::string name = withExtension(base::firstFreeName(joined, [&](const std::string& candidate) {
    return usedNames.count(withExtension(candidate, extension)) > 0;
  }), extension);
  // Without this the next file that joins to the same name would be given it again.
  usedNames.insert(name);
  return name;
}

}  // namespace nimbrel::inputprep
