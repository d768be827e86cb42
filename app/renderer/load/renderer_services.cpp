/*
 * Carries the two service calls that need no override: the splat cap and the SH packing, which
 * uploads through the virtual makeBuffer.
 */
#include "app/renderer/load/renderer_services.h"

#include "app/base/diagnostic_stream.h"
#include "app/renderer/load/memory_cap.h"
#include "app/splat/sh_coefficients.h"

namespace nimbrel {

std::int64_t SplatRendererServices::maxSplatsForAvailableMemory(
    std::int64_t requested, std::uint64_t bytesPerSplat) const {
  // The qualified name is needed: inside the class the member of the same name hides the free
  // function.
  return nimbrel::maxSplatsForAvailableMemory(requested, bytesPerSplat, memoryStatistics);
}

std::shared_ptr<GpuBuffer> SplatRendererServices::packSHCoefficients(
    int degree, std::span<const float> coefficients, std::int64_t count, bool channelPlanar) {
  const auto halves =
      packSHCoefficientsToHalves(degree, coefficients, count, channelPlanar, base::diagnosticStream());
  if (!halves) return nullptr;
  return makeBuffer(std::as_bytes(std::span(*halves)));
}

}  // namespace nimbrel
