// Which OpenCL device the programs compute on: the first GPU over all platforms, else the first
// CPU device (PoCL on machines without a GPU). No device at all is a normal answer.
#pragma once

#include <cstdint>
#include <initializer_list>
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

// What one device can hold: CL_DEVICE_GLOBAL_MEM_SIZE and CL_DEVICE_MAX_MEM_ALLOC_SIZE. A driver
// asked for more may fail the allocation late, at first use, or (PoCL on a host short of memory)
// abort the process; so sizes taken from a file are checked against these first.
struct DeviceMemoryLimits {
  std::uint64_t globalBytes = 0;
  std::uint64_t maxAllocationBytes = 0;
};

// None when the driver does not answer.
std::optional<DeviceMemoryLimits> deviceMemoryLimits(cl_device_id device);

// The largest count, 0 .. requested, of items whose buffers fit the device: buffer i holds
// `fixedBytes` plus bytesPerItem[i] bytes an item, each within one allocation and all within the
// global memory. 0 when not even one item fits.
std::int64_t maxItemsForDevice(std::int64_t requested, DeviceMemoryLimits const& limits,
                               std::initializer_list<std::uint64_t> bytesPerItem,
                               std::uint64_t fixedBytes = 0);

}  // namespace compute
