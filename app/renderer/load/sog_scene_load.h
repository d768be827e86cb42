// The renderer's load step for SOG files: the archive's attributes decoded on the CPU by the SOG
// reader under the memory cap, packed into the renderer's splat records and its SH buffer, then
// the LOD tree and the finished scene handed to the main thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/formats/sog.h"
#include "app/renderer/load/renderer_services.h"

namespace nimbrel {

struct SOGLoadOptions {
  // The pause after the capped-scene notice; tests record instead of sleeping.
  std::function<void(std::chrono::nanoseconds)> wait;
};

// Loads the SOG file at `path` for `renderer` on the load task; finishLoad is posted with the
// scene (splatCount = the decoder's count). Throws PlatformError "SOG" 1 "SOG: no points" and
// 2 "Failed to create SOG output buffer"; the file's and the SOG reader's errors pass through. A
// failure posts no scene.
void loadSOG(SplatRendererServices& renderer, const std::string& path, const SOGLoadOptions& options = {});

// What the SOG load itself holds for each kept splat of SH degree `shDegree`, beyond what the
// renderer keeps of it (the memory cap's fixed estimate, which counts no SH): the decoded arrays
// (14 floats and the SH floats), the packed record before its upload, and the SH staged as floats
// and packed as half floats.
std::uint64_t sogLoadBytesPerSplat(int shDegree);

// The SH of a decoded scene as one block of 3C floats a splat (C for its degree), every band at
// its own place: band 1 from 0, band 2 from 9, band 3 from 24, so a missing band leaves zeros
// where it belongs and moves no other band.
std::vector<float> sogSHStaging(const SOGDecoded& decoded);

}  // namespace nimbrel
