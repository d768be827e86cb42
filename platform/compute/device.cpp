#include "platform/compute/device.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace compute {
namespace {

std::vector<cl_platform_id> platforms() {
  cl_uint count = 0;
  // The loader answers CL_PLATFORM_NOT_FOUND_KHR when no driver is installed.
  if (clGetPlatformIDs(0, nullptr, &count) != CL_SUCCESS || count == 0) return {};
  std::vector<cl_platform_id> ids(count);
  if (clGetPlatformIDs(count, ids.data(), &count) != CL_SUCCESS) return {};
  ids.resize(count);
  return ids;
}

std::string deviceName(cl_device_id id) {
  size_t size = 0;
  if (clGetDeviceInfo(id, CL_DEVICE_NAME, 0, nullptr, &size) != CL_SUCCESS || size == 0) return {};
  std::string name(size, '\0');
  if (clGetDeviceInfo(id, CL_DEVICE_NAME, size, name.data(), nullptr) != CL_SUCCESS) return {};
  while (!name.empty() && name.back() == '\0') name.pop_back();
  return name;
}

template <typename T>
T deviceInfo(cl_device_id id, cl_device_info what) {
  T value{};
  if (clGetDeviceInfo(id, what, sizeof value, &value, nullptr) != CL_SUCCESS) return T{};
  return value;
}

std::optional<Device> firstOfType(std::vector<cl_platform_id> const& ids, DeviceType type) {
  cl_device_type const clType = type == DeviceType::gpu ? CL_DEVICE_TYPE_GPU : CL_DEVICE_TYPE_CPU;
  for (cl_platform_id platform : ids) {
    cl_device_id device = nullptr;
    cl_uint count = 0;
    if (clGetDeviceIDs(platform, clType, 1, &device, &count) != CL_SUCCESS || count == 0) continue;
    return Device{platform, device, type, deviceName(device), deviceInfo<cl_ulong>(device, CL_DEVICE_GLOBAL_MEM_SIZE),
                  deviceInfo<cl_uint>(device, CL_DEVICE_MAX_COMPUTE_UNITS)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<Device> chooseDevice() {
  // PoCL sets its devices up on the first enumeration, and two threads enumerating at once can
  // crash it (the app's device check and the viewer's warm-up start together). Choosing is rare
  // and quick once set up, so one lock for the process is enough.
  static std::mutex enumeration;
  std::lock_guard<std::mutex> const hold(enumeration);
  std::vector<cl_platform_id> const ids = platforms();
  if (auto gpu = firstOfType(ids, DeviceType::gpu)) return gpu;
  return firstOfType(ids, DeviceType::cpu);
}

std::optional<DeviceMemoryLimits> deviceMemoryLimits(cl_device_id device) {
  cl_ulong global = 0;
  cl_ulong allocation = 0;
  if (clGetDeviceInfo(device, CL_DEVICE_GLOBAL_MEM_SIZE, sizeof global, &global, nullptr) != CL_SUCCESS ||
      clGetDeviceInfo(device, CL_DEVICE_MAX_MEM_ALLOC_SIZE, sizeof allocation, &allocation, nullptr) !=
          CL_SUCCESS) {
    return std::nullopt;
  }
  return DeviceMemoryLimits{global, allocation};
}

std::int64_t maxItemsForDevice(std::int64_t requested, DeviceMemoryLimits const& limits,
                               std::initializer_list<std::uint64_t> bytesPerItem, std::uint64_t fixedBytes) {
  if (requested < 1) return 0;
  std::uint64_t allowed = static_cast<std::uint64_t>(requested);
  std::uint64_t perItemTotal = 0;
  std::uint64_t fixedTotal = 0;
  for (std::uint64_t perItem : bytesPerItem) {
    if (fixedBytes > limits.maxAllocationBytes) return 0;
    if (perItem > 0) allowed = std::min(allowed, (limits.maxAllocationBytes - fixedBytes) / perItem);
    perItemTotal += perItem;
    fixedTotal += fixedBytes;
  }
  if (fixedTotal > limits.globalBytes) return 0;
  if (perItemTotal > 0) allowed = std::min(allowed, (limits.globalBytes - fixedTotal) / perItemTotal);
  return static_cast<std::int64_t>(allowed);
}

}  // namespace compute
