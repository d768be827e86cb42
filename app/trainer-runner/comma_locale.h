// A C locale whose decimal separator is a comma, for tests that check number texts do not follow
// the process locale. Compiled once per test process into a scratch folder (CI images carry no
// compiled locales besides C), then switched on for LC_NUMERIC for one scope.
#pragma once

#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace nimbrel::trainer::testing {

class CommaDecimalLocale {
 public:
  // The compiled locale is found through LOCPATH, a change of the environment: the test program
  // makes it in main, before any thread can read the environment.
  static void prepareBeforeThreads() {
    const char* current = std::setlocale(LC_NUMERIC, nullptr);
    const std::string previous = current ? current : "C";
    const bool installed = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    std::setlocale(LC_NUMERIC, previous.c_str());
    if (!installed) {
      static const CompiledLocale compiled;
      if (!compiled.folder.empty()) ::setenv("LOCPATH", compiled.folder.c_str(), 1);
    }
    prepared() = true;
  }

  CommaDecimalLocale() {
    if (!prepared()) throw std::logic_error("CommaDecimalLocale::prepareBeforeThreads() was not called in main");
    const char* current = std::setlocale(LC_NUMERIC, nullptr);
    previous_ = current ? current : "C";
    active_ = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  }
  ~CommaDecimalLocale() { std::setlocale(LC_NUMERIC, previous_.c_str()); }
  CommaDecimalLocale(const CommaDecimalLocale&) = delete;
  CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

  // True when the locale is in effect and really writes a comma.
  bool active() const { return active_ && std::localeconv()->decimal_point[0] == ','; }

 private:
  // Lives until the test process ends, as setlocale may map its files again.
  struct CompiledLocale {
    CompiledLocale() {
      const auto made = std::filesystem::temp_directory_path() /
                        ("nimbrel-locale-" + std::to_string(::getpid()));
      std::filesystem::create_directories(made);
      const std::string command = "localedef -i de_DE -f UTF-8 '" +
                                  (made / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
      if (std::system(command.c_str()) == 0) folder = made;
      else std::filesystem::remove_all(made);
    }
    ~CompiledLocale() {
      std::error_code ignored;
      if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }
    std::filesystem::path folder;
  };

  static bool& prepared() {
    static bool done = false;
    return done;
  }

  std::string previous_;
  bool active_ = false;
};

}  // namespace nimbrel::trainer::testing
