// Names inside a preparation output folder: fresh numbered folders, free file names, the stem
// rule for names taken from user files, and flat unique names for staged samples.
#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace nimbrel::inputprep {

// Letters, marks and digits of any script (Unicode categories L, M, N), "-" and "_" are kept;
// every other character becomes one "_"; outer "_" are trimmed; an empty result is "media".
// Bytes that are not UTF-8 count as other characters.
std::string sanitizedFileStem(const std::string& text);

// parent/base, or parent/base-1, base-2, ... : the first name at which nothing exists, created
// with its parents. Throws std::filesystem::filesystem_error.
std::filesystem::path makeFreshFolder(const std::filesystem::path& parent, const std::string& base);

// folder/stem.ext, or stem-1.ext, stem-2.ext, ... : the first at which nothing exists. The stem
// goes through sanitizedFileStem, the extension is lower-cased and left out when empty. Nothing
// is created.
std::filesystem::path uniqueDestinationPath(const std::filesystem::path& folder,
                                           const std::string& stem, const std::string& extension);

// One flat name for a file that may lie in sub-folders of `baseFolder`: its folders and stem,
// each sanitised, joined with "__", the extension lower-cased; "-1", "-2", ... when the name is
// already in `usedNames`, to which the name given out is added.
std::string flatStagedFileName(const std::filesystem::path& imagePath,
                               const std::filesystem::path& baseFolder,
                               std::set<std::string>& usedNames);

}  // namespace nimbrel::inputprep
