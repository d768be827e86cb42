#include "app/base/diagnostic_stream.h"

#include <streambuf>
#include <string>

#include "app/base/diagnostics.h"

namespace nimbrel::base {

namespace {

// Collects characters up to a line break and hands the line on; flushing does not cut a line,
// so std::endl and std::flush in the middle of a sentence do not split it.
class DiagnosticLineBuffer final : public std::streambuf {
 public:
  DiagnosticLineBuffer() = default;
  DiagnosticLineBuffer(const DiagnosticLineBuffer&) = delete;
  DiagnosticLineBuffer& operator=(const DiagnosticLineBuffer&) = delete;
  ~DiagnosticLineBuffer() override {
    if (!pending_.empty()) writeDiagnostic(pending_);
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    put(traits_type::to_char_type(c));
    return c;
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) put(s[i]);
    return n;
  }

 private:
  void put(char c) {
    if (c != '\n') {
      pending_.push_back(c);
      return;
    }
    writeDiagnostic(pending_);
    pending_.clear();
  }

  std::string pending_;
};

struct ThreadDiagnosticStream {
  DiagnosticLineBuffer buffer;
  std::ostream stream{&buffer};
};

}  // namespace

std::ostream& diagnosticStream() {
  thread_local ThreadDiagnosticStream perThread;
  return perThread.stream;
}

}  // namespace nimbrel::base
