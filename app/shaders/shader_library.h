// The app's compute shader library: the OpenCL C sources of app/shaders, joined at build time into
// shaders/NimbrelStudioShaders.cl beside the executables, built once per process (with -Werror) on
// the default compute device and kept. Callers take functions by their exact name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/compute/context.h"
#include "platform/compute/kernel.h"
#include "platform/compute/program.h"

namespace nimbrel {

inline constexpr std::string_view kShaderLibraryFileName = "NimbrelStudioShaders.cl";

class ShaderLibrary {
 public:
  // The process's library, made on first use: the default device (compute::chooseDevice), its
  // context and queue, and the program built from the library file. Never throws: a missing
  // device, file or build is reported by the accessors below. Safe to call from any thread.
  static const ShaderLibrary& shared();

  // A device with its context and queue exists.
  bool hasDevice() const { return context_ && context_->available(); }
  // The source was found and built on that device.
  bool isLoaded() const { return loaded_; }
  // Why the library is not loaded (no device, file not found, the build log); empty when loaded.
  const std::string& loadError() const { return loadError_; }
  // The file the library was read from (empty when none was found).
  const std::filesystem::path& path() const { return path_; }

  // The context every buffer and launch of the library's kernels goes through. Only with a
  // device (hasDevice()); throws std::logic_error otherwise.
  const compute::Context& context() const;

  // A new kernel object for the named function, or nothing when the library is not loaded or
  // has no such function. Each caller takes its own: argument setting is per kernel object.
  std::optional<compute::Kernel> makeKernel(std::string_view name) const;

  // The names of the library's functions, as the driver lists them.
  std::vector<std::string> functionNames() const;

  // Builds a library from `source` on `context` (what shared() does with the file's text); for
  // tests and tools. Takes ownership of the context.
  ShaderLibrary(compute::Context context, std::string_view source, std::filesystem::path path = {});

 private:
  ShaderLibrary();
  void build(std::string_view source);

  std::optional<compute::Context> context_;  // empty when the driver refused a context
  compute::Program program_;
  bool loaded_ = false;
  std::string loadError_;
  std::filesystem::path path_;
};

// Where shared() reads the library: the path given to setShaderLibraryPath, else the first file
// that exists of D/shaders/NimbrelStudioShaders.cl and D/../share/nimbrel/shaders/
// NimbrelStudioShaders.cl, D the folder of the running executable. Empty when none exists.
std::filesystem::path findShaderLibraryPath();

// Points shared() at a library file (test programs live outside the executables' folder). Only
// effective before the first call of shared().
void setShaderLibraryPath(std::filesystem::path path);

// The build options: correctly rounded division and square root wherever the device offers
// them, so kernels compute what the CPU code computes.
std::string shaderLibraryBuildOptions(const compute::Context& context);

}  // namespace nimbrel
