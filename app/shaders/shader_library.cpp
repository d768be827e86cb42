/*
 * Locates the OpenCL source file, builds it and hands out kernels from the result. The shared
 * library goes through context, path, file text and build in that order, and the first stage that
 * fails leaves its message in loadError_ and ends the work. Compute errors are caught here and
 * become empty results or text. The path is looked up once, during construction, so an override
 * has to be in place by then.
 */
#include "app/shaders/shader_library.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "platform/compute/error.h"

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

// A static inside a function is made on first use, so the mutex and the path also work when called
// during another file's static initialisation.
std::mutex& pathMutex() {
  static std::mutex m;
  return m;
}

fs::path& overridePath() {
  static fs::path p;
  return p;
}

std::optional<compute::Context> defaultContext() {
  try {
    return compute::Context();
  } catch (const compute::ComputeError&) {
    // A driver that lists a device but refuses a context for it: no device for the library.
    return std::nullopt;
  }
}

}  // namespace

fs::path findShaderLibraryPath() {
  {
    const std::lock_guard lock(pathMutex());
    // Returned without checking that the file exists, so a wrong override shows up as a read error
    // in the constructor.
    if (!overridePath().empty()) return overridePath();
  }
  std::error_code error;
  // The link gives the executable's own location, whatever the working directory is.
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return {};
  const fs::path folder = executable.parent_path();
  for (const fs::path& candidate :
       {folder / "shaders" / kShaderLibraryFileName,
        folder / ".." / "share" / "nimbrel" / "shaders" / kShaderLibraryFileName}) {
    // Folds the "..": /opt/bin/../share becomes /opt/share.
    if (fs::exists(candidate, error)) return candidate.lexically_normal();
  }
  return {};
}

void setShaderLibraryPath(fs::path path) {
  const std::lock_guard lock(pathMutex());
  overridePath() = std::move(path);
}

std::string shaderLibraryBuildOptions(const compute::Context& context) {
  // Stays zero when the query fails, which leaves the option out. OpenCL fails a build that asks
  // for this option on a device without the capability.
  cl_device_fp_config config = 0;
  if (clGetDeviceInfo(context.clDevice(), CL_DEVICE_SINGLE_FP_CONFIG, sizeof config, &config,
                      nullptr) == CL_SUCCESS &&
      (config & CL_FP_CORRECTLY_ROUNDED_DIVIDE_SQRT) != 0) {
    return "-cl-fp32-correctly-rounded-divide-sqrt";
  }
  return {};
}

const ShaderLibrary& ShaderLibrary::shared() {
  // A failed load is kept too: later calls return the same unloaded library and do not try again.
  static const ShaderLibrary library;
  return library;
}

ShaderLibrary::ShaderLibrary() : context_(defaultContext()) {
  if (!hasDevice()) {
    loadError_ = "No compute device available.";
    return;
  }
  path_ = findShaderLibraryPath();
  if (path_.empty()) {
    loadError_ = "Could not locate shaders/" + std::string(kShaderLibraryFileName) + ".";
    return;
  }
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) {
    loadError_ = "Could not read " + path_.string() + ".";
    return;
  }
  build(text.str());
}

const compute::Context& ShaderLibrary::context() const {
  if (!context_) throw std::logic_error("The shader library has no compute context.");
  return *context_;
}

void ShaderLibrary::build(std::string_view source) {
  try {
    program_ = compute::Program(*context_, source, shaderLibraryBuildOptions(*context_));
    // Set only once the program exists; if the constructor throws, makeKernel() and
    // functionNames() keep answering with nothing.
    loaded_ = true;
  } catch (const compute::ComputeError& error) {
    loadError_ = error.what();
  }
}

// The path is only recorded here; the text built is the source argument.
ShaderLibrary::ShaderLibrary(compute::Context context, std::string_view source, fs::path path)
    : context_(std::move(context)), path_(std::move(path)) {
  if (!hasDevice()) {
    loadError_ = "No compute device available.";
    return;
  }
  build(source);
}

std::optional<compute::Kernel> ShaderLibrary::makeKernel(std::string_view name) const {
  if (!loaded_) return std::nullopt;
  try {
    return compute::Kernel(program_, std::string(name));
  } catch (const compute::ComputeError&) {
    return std::nullopt;
  }
}

std::vector<std::string> ShaderLibrary::functionNames() const {
  std::vector<std::string> names;
  if (!loaded_) return names;
  std::size_t size = 0;
  // The first call asks for the length alone, the second fills a string of that size.
  if (clGetProgramInfo(program_.clProgram(), CL_PROGRAM_KERNEL_NAMES, 0, nullptr, &size) != CL_SUCCESS) {
    return names;
  }
  std::string list(size, '\0');
  clGetProgramInfo(program_.clProgram(), CL_PROGRAM_KERNEL_NAMES, size, list.data(), nullptr);
  // The reported size counts the terminating NUL, which would otherwise stay on the last name.
  list.resize(list.find('\0') == std::string::npos ? list.size() : list.find('\0'));
  std::size_t start = 0;
  // Splits at semicolons and skips empty pieces. For "a;b" it takes "a", moves start to 2, takes
  // "b", then stops with start at 4, past the length of 3.
  while (start <= list.size()) {
    std::size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) names.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

}  // namespace nimbrel
