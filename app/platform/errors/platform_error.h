// The app's platform error object: a short domain ("RAD", "KSPLAT", "HTTP", ...), an integer code
// and the message a person sees. Callers that decide what kind of failure they are looking at
// (network or ordinary load error) compare domain and code, never the message.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace nimbrel {

class PlatformError : public std::runtime_error {
 public:
  PlatformError(std::string domain, int code, const std::string& message)
      : std::runtime_error(message), domain_(std::move(domain)), code_(code) {}

  const std::string& domain() const { return domain_; }
  int code() const { return code_; }
  // The localized description: the message as given.
  std::string message() const { return what(); }

  bool is(const std::string& domain, int code) const { return domain_ == domain && code_ == code; }

 private:
  std::string domain_;
  int code_;
};

}  // namespace nimbrel
