/*
 * Hands each line to the installed sink, or to standard error when there is none; one mutex covers
 * both the call and the exchange, so a sink is not replaced while it runs.
 */
#include "app/base/diagnostics.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace nimbrel::base {

namespace {

std::mutex& sinkLock() {
  static std::mutex lock;
  return lock;
}

DiagnosticSink& installedSink() {
  static DiagnosticSink sink;
  return sink;
}

}  // namespace

void writeDiagnostic(std::string_view line) {
  std::lock_guard guard(sinkLock());
  if (const DiagnosticSink& sink = installedSink()) {
    sink(line);
    return;
  }
  // The break is joined on first so that one write carries the whole line.
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

DiagnosticSink setDiagnosticSink(DiagnosticSink sink) {
  std::lock_guard guard(sinkLock());
  return std::exchange(installedSink(), std::move(sink));
}

}  // namespace nimbrel::base
