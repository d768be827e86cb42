#include "app/rad/open_rad_source.h"

#include "app/platform/http/url_parts.h"
#include "app/rad/rad_errors.h"

namespace nimbrel {

std::shared_ptr<RADChunkSource> openRADSource(const std::string& url,
                                              const HttpRADChunkSourceOptions& httpOptions) {
  const auto scheme = urlScheme(url);
  if (scheme == "file") {
    // The fragment of a file URL plays no part; the path comes back unescaped.
    const auto parts = splitUrl(url);
    if (!parts) throw radError(RADErrorCode::unsupportedURLScheme, "RAD: unsupported URL scheme");
    return std::make_shared<LocalFileRADChunkSource>(parts->path);
  }
  if (scheme == "http" || scheme == "https") return HttpRADChunkSource::open(url, httpOptions);
  throw radError(RADErrorCode::unsupportedURLScheme, "RAD: unsupported URL scheme");
}

}  // namespace nimbrel
