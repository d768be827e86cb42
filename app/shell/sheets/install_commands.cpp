/*
 * Picks the package manager commands to show from the text of an os-release file. distributionIds
 * collects the identifiers in file order, and packageInstallCommands acts on the first one it
 * recognises.
 */
#include "app/shell/sheets/install_commands.h"

#include <sstream>
#include <vector>

namespace nimbrel::shell {
namespace {

// The words of ID and ID_LIKE, unquoted.
std::vector<std::string> distributionIds(std::string_view osRelease) {
  std::vector<std::string> ids;
  std::istringstream lines{std::string(osRelease)};
  std::string line;
  while (std::getline(lines, line)) {
    std::string value;
    // The prefix must sit at the start of the line, so "VERSION_ID=" does not match.
    if (line.rfind("ID=", 0) == 0) {
      value = line.substr(3);
    } else if (line.rfind("ID_LIKE=", 0) == 0) {
      value = line.substr(8);
    } else {
      continue;
    }
    std::string word;
    // Quotes are dropped and spaces separate words: "ubuntu debian" in quotes gives ubuntu, then
    // debian.
    for (char c : value) {
      if (c == '"' || c == '\'') continue;
      if (c == ' ') {
        if (!word.empty()) ids.push_back(word);
        word.clear();
      } else {
        word += c;
      }
    }
    if (!word.empty()) ids.push_back(word);
  }
  return ids;
}

}  // namespace

PackageInstallCommands packageInstallCommands(std::string_view osRelease) {
  // Unknown identifiers are skipped. With ID=rocky and ID_LIKE="rhel fedora", rocky matches
  // nothing and rhel selects dnf. The break leaves for the apt-get default, so later identifiers
  // cannot override it.
  for (const std::string& id : distributionIds(osRelease)) {
    if (id == "debian" || id == "ubuntu") break;
    if (id == "fedora" || id == "rhel" || id == "centos")
      return {"sudo dnf check-update", "sudo dnf install colmap"};
    if (id == "arch") return {"sudo pacman -Sy", "sudo pacman -S colmap"};
    if (id == "opensuse" || id == "suse")
      return {"sudo zypper refresh", "sudo zypper install colmap"};
  }
  return {"sudo apt-get update", "sudo apt-get install colmap"};
}

}  // namespace nimbrel::shell
