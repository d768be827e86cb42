// The model training starts from: the dataset's initialisation PLY, else its COLMAP points, else a
// random cloud inside the training cameras' view frusta.
#pragma once

#include <vector>

#include "orvane/core/config.h"
#include "orvane/core/types.h"

namespace orvane {

SplatData createInitialSplats(const Dataset& dataset, const TrainConfig& train, const ModelConfig& modelConfig,
                              const ProcessConfig& process);

// Log-scales (the same on x, y and z of a point) from the distances to the two nearest
// neighbours, capped relative to the cloud's robust extent. positions: 3 floats per point.
std::vector<float> computeKnnScales(const std::vector<float>& positions);

}  // namespace orvane
