// The environment a started program gets: this process's own, with some variables set on top.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace nimbrel::process {

// This process's environment as NAME=VALUE entries, with `overrides` set on top (a name given
// twice: the last value wins). Read before fork: the child may only make async-signal-safe calls.
std::vector<std::string> environmentWith(
    const std::vector<std::pair<std::string, std::string>>& overrides);

}  // namespace nimbrel::process
