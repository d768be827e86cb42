// The file extensions preparation takes, in lower case; callers lower-case a file's extension
// (`lowercasedExtension`) before testing membership.
#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace nimbrel::inputprep {

const std::set<std::string>& supportedImageExtensions();       // heic, jpg, jpeg, png
const std::set<std::string>& supportedVideoExtensions();       // mov, mp4, m4v
const std::set<std::string>& rawSphericalCameraExtensions();  // insv

// The path extension without its dot, in lower case ("" when there is none).
std::string lowercasedExtension(const std::filesystem::path& file);

}  // namespace nimbrel::inputprep
