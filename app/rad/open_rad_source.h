// Choosing the chunk source for a URL: a local file, an HTTP(S) server, or code 79.
#pragma once

#include <memory>
#include <string>

#include "app/rad/http_rad_chunk_source.h"
#include "app/rad/rad_chunk_source.h"

namespace nimbrel {

// Blocks while an HTTP source talks to its server; call it off the UI thread.
std::shared_ptr<RADChunkSource> openRADSource(const std::string& url,
                                              const HttpRADChunkSourceOptions& httpOptions = {});

}  // namespace nimbrel
