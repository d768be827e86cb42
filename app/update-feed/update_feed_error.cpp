/*
 * Builds each kind of update feed error with its message, pairing the two in one place because the
 * constructor is private. Callers throw what these functions return and tell errors apart by kind,
 * not by text.
 */
#include "app/update-feed/update_feed_error.h"

#include <cstdint>

namespace nimbrel::updatefeed {

UpdateFeedError UpdateFeedError::unsupportedAddress(const std::string& address) {
  return {Kind::unsupportedAddress, "The update feed's address \"" + address + "\" is not an http or https address."};
}
UpdateFeedError UpdateFeedError::unreadableAppVersion(const std::string& version) {
  return {Kind::unreadableAppVersion, "This build's version \"" + version + "\" cannot be compared with a release's."};
}
UpdateFeedError UpdateFeedError::transport(const std::string& detail) {
  return {Kind::transport, "The update feed could not be read: " + detail};
}
UpdateFeedError UpdateFeedError::timedOut() {
  return {Kind::timedOut, "The update server did not answer in time."};
}
UpdateFeedError UpdateFeedError::cancelled() {
  return {Kind::cancelled, "The check for updates was cancelled."};
}
// The one kind that passes its status on; for the others status() stays 0.
UpdateFeedError UpdateFeedError::badStatus(long status) {
  return {Kind::badStatus, "The update server answered with status " + std::to_string(status) + ".", status};
}
UpdateFeedError UpdateFeedError::tooLarge(std::uint64_t limit) {
  return {Kind::tooLarge, "The update feed is larger than " + std::to_string(limit) + " bytes."};
}
// The message opens just as the transport one does, so only kind() tells the two apart.
UpdateFeedError UpdateFeedError::malformed(const std::string& detail) {
  return {Kind::malformed, "The update feed could not be read: " + detail};
}

}  // namespace nimbrel::updatefeed
