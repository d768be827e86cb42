// The commands the COLMAP help offers for copying: the distribution's own package manager, never
// a script piped from the network into a shell.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel::shell {

struct PackageInstallCommands {
  std::string refresh;        // brings the package lists up to date
  std::string installColmap;  // installs COLMAP
};

// From the text of /etc/os-release (its ID and ID_LIKE lines): apt-get for Debian and its
// derivatives, dnf for Fedora and its relatives, pacman for Arch, zypper for openSUSE; apt-get
// when nothing is recognised.
PackageInstallCommands packageInstallCommands(std::string_view osRelease);

}  // namespace nimbrel::shell
