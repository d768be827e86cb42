// Notes library code leaves for whoever runs it (what a conversion left out, for example): one
// line at a time through one sink. Programs and tests may install their own; without one the line
// goes to standard error, so a program's standard output stays its own.
#pragma once

#include <functional>
#include <string_view>

namespace nimbrel::base {

// Receives one line, without its line break. Called under a lock: lines from several threads
// never interleave, and a sink must not write a diagnostic itself.
using DiagnosticSink = std::function<void(std::string_view line)>;

void writeDiagnostic(std::string_view line);

// Installs `sink` (an empty one restores standard error) and returns the one it replaces.
DiagnosticSink setDiagnosticSink(DiagnosticSink sink);

// Installs a sink for its lifetime, then puts back the one before.
class ScopedDiagnosticSink {
 public:
  explicit ScopedDiagnosticSink(DiagnosticSink sink) : previous_(setDiagnosticSink(std::move(sink))) {}
  ~ScopedDiagnosticSink() { setDiagnosticSink(std::move(previous_)); }
  ScopedDiagnosticSink(const ScopedDiagnosticSink&) = delete;
  ScopedDiagnosticSink& operator=(const ScopedDiagnosticSink&) = delete;

 private:
  DiagnosticSink previous_;
};

}  // namespace nimbrel::base
