// Why a check of the release feed gave no answer. `what()` is the text a person reads.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace nimbrel::updatefeed {

class UpdateFeedError : public std::runtime_error {
 public:
  enum class Kind {
    unsupportedAddress,  // the feed's address is not http or https
    unreadableAppVersion,  // this build's own version cannot be compared
    transport,           // the server could not be reached or the transfer broke off
    timedOut,
    cancelled,
    badStatus,           // the server answered with an error status
    tooLarge,            // the feed is longer than any feed should be
    malformed,           // the answer is not a release feed
  };

  static UpdateFeedError unsupportedAddress(const std::string& address);
  static UpdateFeedError unreadableAppVersion(const std::string& version);
  static UpdateFeedError transport(const std::string& detail);
  static UpdateFeedError timedOut();
  static UpdateFeedError cancelled();
  static UpdateFeedError badStatus(long status);
  static UpdateFeedError tooLarge(std::uint64_t limit);
  static UpdateFeedError malformed(const std::string& detail);

  Kind kind() const { return kind_; }
  long status() const { return status_; }

 private:
  UpdateFeedError(Kind kind, const std::string& message, long status = 0)
      : std::runtime_error(message), kind_(kind), status_(status) {}

  Kind kind_;
  long status_;
};

}  // namespace nimbrel::updatefeed
