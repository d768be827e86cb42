/*
 * Merges inherited variables and overrides in a map, while a separate list keeps the order in
 * which names first appeared.
 */
#include "app/platform/process/child_environment.h"

#include <map>

extern char** environ;

namespace nimbrel::process {

std::vector<std::string> environmentWith(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::map<std::string, std::string> values;
  std::vector<std::string> order;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string text = *entry;
    // Only the first '=' splits, so A=b=c gives A the value b=c.
    const auto equals = text.find('=');
    if (equals == std::string::npos) continue;
    auto name = text.substr(0, equals);
    if (!values.count(name)) order.push_back(name);
    values[name] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : overrides) {
    // Must come before the assignment, which creates the key; an overridden name keeps its
    // inherited place and appears once.
    if (!values.count(name)) order.push_back(name);
    values[name] = value;
  }
  std::vector<std::string> result;
  for (const auto& name : order) result.push_back(name + "=" + values[name]);
  return result;
}

}  // namespace nimbrel::process
