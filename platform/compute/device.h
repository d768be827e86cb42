// Which OpenCL device the programs compute on: the first GPU over all platforms, else the first
// CPU device (PoCL on machines without a GPU). No device at all is a normal answer.
#pragma once

#include <optional>
#include <string>

#include "platform/compute/opencl.h"

namespace compute {

enum class DeviceType { gpu, cpu };

struct Device {
  cl_platform_id platform = nullptr;
  cl_device_id id = nullptr;
  DeviceType type = DeviceType::cpu;
  std::string name;
  // What callers size their work by; 0 when the driver does not answer.
  cl_ulong globalMemoryBytes = 0;
  cl_uint computeUnits = 0;
};

// Never throws for a missing or broken driver: a platform that fails to answer is passed over,
// and an empty result means the caller runs without a GPU engine.
std::optional<Device> chooseDevice();

}  // namespace compute
