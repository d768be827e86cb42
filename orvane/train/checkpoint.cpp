/*
 * Writes a splat model to a PLY file. exportCheckpoint drives the steps: copy the model into a
 * camera's frame if one is given, drop splats with non-finite values, refuse an empty result, then
 * write. Each splat takes ten floats in transforms: position at 0 to 2, quaternion w x y z at 3 to
 * 6, scale at 7 to 9. The caller's model is only read; each step works on a copy.
 */
#include "orvane/train/checkpoint.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "orvane/core/program_options.h"
#include "orvane/data/ply.h"
#include "orvane/protocol/format.h"
#include "orvane/protocol/printer.h"

namespace orvane {
namespace {

// The defaults are the identity, which normalised returns through its empty braces.
struct Quat {
  float w = 1, x = 0, y = 0, z = 0;
};

// The unit quaternion of q; a degenerate or non-finite one counts as the identity.
Quat normalised(Quat q) {
  const float n = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
  // Negated so that a NaN length fails too. Huge finite parts also end here: 1e20 squared
  // overflows float to infinity.
  if (!(n > 1e-20f) || !std::isfinite(n)) return {};
  return {q.w / n, q.x / n, q.y / n, q.z / n};
}

// The product applies b first, then a, so swapping the arguments changes the result.
Quat hamilton(Quat a, Quat b) {
  return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
          a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

}  // namespace

SplatData alignedToCamera(const SplatData& splats, const Camera& camera) {
  SplatData aligned = splats;
  const Quat c = normalised({camera.rotation[0], camera.rotation[1], camera.rotation[2], camera.rotation[3]});
  // The conjugate is the inverse only because c has unit length.
  const Quat inverse{c.w, -c.x, -c.y, -c.z};
  for (std::size_t i = 0; i < aligned.count(); ++i) {
    float* t = &aligned.transforms[10 * i];
    const Vec3 p = camera.worldToCamera({t[0], t[1], t[2]});
    t[0] = p.x, t[1] = p.y, t[2] = p.z;
    // The inverse stands on the left because it acts after the splat's own rotation. An unusable
    // splat rotation counts as the identity here and comes out as the inverse camera rotation.
    const Quat r = normalised(hamilton(inverse, normalised({t[3], t[4], t[5], t[6]})));
    t[3] = r.w, t[4] = r.x, t[5] = r.y, t[6] = r.z;
  }
  return aligned;
}

SplatData withoutNonFiniteSplats(const SplatData& splats, std::size_t& dropped) {
  const std::size_t n = splats.count();
  const std::size_t shFloats = 3 * shCoefficientCount(splats.shDegree);
  auto finiteSplat = [&](std::size_t i) {
    const float* t = &splats.transforms[10 * i];
    // The rotation is left to the writer, which writes the identity for one it cannot normalise.
    for (int k : {0, 1, 2, 7, 8, 9}) {
      if (!std::isfinite(t[k])) return false;
    }
    if (!std::isfinite(splats.opacity[i])) return false;
    const float* sh = &splats.sh[shFloats * i];
    for (std::size_t k = 0; k < shFloats; ++k) {
      if (!std::isfinite(sh[k])) return false;
    }
    return true;
  };
  dropped = 0;
  // Indices are gathered in ascending order, so the surviving splats keep their relative order.
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < n; ++i) {
    if (finiteSplat(i)) kept.push_back(i);
  }
  dropped = n - kept.size();
  if (dropped == 0) return splats;
  // Copying first carries over the fields that are not per splat, such as shDegree.
  SplatData out = splats;
  out.transforms.clear(), out.sh.clear(), out.opacity.clear();
  out.refineGrad.clear(), out.refineVisible.clear(), out.refineScreenSize.clear();
  for (std::size_t i : kept) {
    // Splat 2, for example, takes floats 20 to 29.
    out.transforms.insert(out.transforms.end(), splats.transforms.begin() + static_cast<std::ptrdiff_t>(10 * i),
                          splats.transforms.begin() + static_cast<std::ptrdiff_t>(10 * i + 10));
    out.sh.insert(out.sh.end(), splats.sh.begin() + static_cast<std::ptrdiff_t>(shFloats * i),
                  splats.sh.begin() + static_cast<std::ptrdiff_t>(shFloats * (i + 1)));
    out.opacity.push_back(splats.opacity[i]);
  }
  return out;
}

std::filesystem::path exportCheckpoint(const SplatData& splats, const std::filesystem::path& exportFolder,
                                       const std::string& nameTemplate, uint32_t iterValue, uint32_t totalValue,
                                       const Camera* alignmentCamera, std::ostream& out, std::ostream& err) {
  std::filesystem::create_directories(exportFolder);
  const std::filesystem::path file = exportFolder / formatExportName(nameTemplate, iterValue, totalValue);
  std::size_t dropped = 0;
  // Aligning before filtering also catches positions that only become non-finite in the camera's
  // frame.
  const SplatData finite =
      withoutNonFiniteSplats(alignmentCamera != nullptr ? alignedToCamera(splats, *alignmentCamera) : splats, dropped);
  // Thrown before the writer runs, so an existing file of that name stays as it was. A model
  // without splats is refused as well.
  if (finite.count() == 0) {
    throw std::runtime_error("Export " + messageText(file) + " refused: none of the " + std::to_string(dropped) +
                             " splats has finite values");
  }
  if (dropped > 0) {
    writeLine(err, WarningEvent{"Export " + messageText(file) + " leaves out " + std::to_string(dropped) +
                                " splats whose values are not finite"});
  }
  writeSplatToPly(file, finite);
  // Printed only once the writer has returned, so a failed write announces nothing.
  writeLine(out, ExportedEvent{file.native()});
  return file;
}

}  // namespace orvane
