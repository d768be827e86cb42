#include "app/web-sheet/web_engine_switches.h"

#include <cstdlib>
#include <sstream>
#include <vector>

#include <unistd.h>

#include <QLoggingCategory>

namespace nimbrel::websheet {
namespace {

std::vector<std::string> words(const std::string& text) {
  std::istringstream stream(text);
  std::vector<std::string> found;
  for (std::string word; stream >> word;) found.push_back(word);
  return found;
}

// Whether `flags` already names `name`, alone or with a value ("--name" or "--name=...").
bool hasSwitch(const std::vector<std::string>& flags, const std::string& name) {
  for (const std::string& flag : flags)
    if (flag == name || flag.rfind(name + "=", 0) == 0) return true;
  return false;
}

}  // namespace

std::string webEngineChromiumFlags(const std::string& userFlags, bool runningAsRoot) {
  const std::vector<std::string> given = words(userFlags);
  std::vector<std::string> added{"--disable-gpu", "--disable-gpu-compositing"};
  // Root only: Chromium's sandbox needs an unprivileged user and will not start without it.
  if (runningAsRoot) added.push_back("--no-sandbox");
  std::string result = userFlags;
  // The user's own switches stay first and whole; ours follow.
  while (!result.empty() && (result.back() == ' ' || result.back() == '\t')) result.pop_back();
  for (const std::string& flag : added) {
    if (hasSwitch(given, flag)) continue;
    if (!result.empty()) result += ' ';
    result += flag;
  }
  return result;
}

void prepareWebEngineSwitches() {
  const char* current = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
  const std::string flags = webEngineChromiumFlags(current ? current : "", geteuid() == 0);
  setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
  // Chromium's GPU thread sets this variable when the first page draws, while the app's other
  // threads read the environment; with its value in place already, that call moves no entry.
  setenv("force_s3tc_enable", "true", 1);
  // WebEngine reports its whole set-up on standard error each time it starts; QT_LOGGING_RULES
  // still brings it back for whoever needs it.
  QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
}

}  // namespace nimbrel::websheet
