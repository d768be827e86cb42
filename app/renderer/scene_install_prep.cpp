#include "app/renderer/scene_install_prep.h"

namespace nimbrel {

SceneInstallPrep prepareSceneInstall(GpuQueue& queue, compute::Kernel* generateSky, int skyWidth, int skyHeight,
                                     const SceneInstallInputs& inputs, std::optional<GpuKeySort>& sorter,
                                     const ShaderLibrary& library, std::ostream& out) {
  SceneInstallPrep prep;
  prep.generation = inputs.generation;
  prep.sky = makeSkyTexture(queue, generateSky, inputs.splats.get(), inputs.splatCount, skyWidth, skyHeight, out);
  // A fresh set: a job of the previous scene may still hold the old one.
  prep.sort = std::make_shared<SortBuffers>();
  setupSortBuffers(queue, *prep.sort, inputs.splatCount, inputs.sortAlgorithm, sorter, library);
  return prep;
}

}  // namespace nimbrel
