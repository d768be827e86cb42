// The RAD export's one entry: any supported splat scene file into a RAD file.
#pragma once

#include <filesystem>
#include <functional>

#include "app/tasks/cancel_token.h"

namespace nimbrel {

using RADExportProgress = std::function<void(double)>;

// Converts `source` into a RAD file at `destination`, synchronously. Tries the GPU decode with
// the native LOD build, then a CPU reader with the native build, then the fallback writer; a RAD
// source is copied. Before either road the source is weighed from what its header declares, and
// one the machine's memory budget cannot hold is refused at once (RADArtifactError::invalidRADInput,
// "Not enough memory to convert N splats: ..."). Each change of road leaves one diagnostic line with
// its reason. Reports 0.02,
// 0.08, 0.1, 0.55, 0.76, 0.95 and 1.0 at their points. Throws the error that ends the last road
// tried, or at once RADArtifactError::outputWriteFailed when the finished file cannot be written
// (no road can mend that); the destination is only ever replaced whole. `cancel` is looked at
// between the stages and inside the long ones (between stretches of rows, tree levels and
// chunks): once raised, the conversion ends with tasks::CancellationError, takes no other road
// and writes nothing.
void convertSplatFileToRAD(const std::filesystem::path& source,
                           const std::filesystem::path& destination,
                           const RADExportProgress& progress = {},
                           const tasks::CancelToken& cancel = {});

}  // namespace nimbrel
