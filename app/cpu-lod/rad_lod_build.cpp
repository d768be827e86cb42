/*
 * Puts a C interface over the C++ tree builder: the three build entry points funnel into the
 * releasing one, which turns exceptions from the builder into status codes. A finished tree moves
 * into one heap object, and the output record holds bare pointers into its vectors. Those pointers
 * stay usable until rad_lod_output_free deletes that object through the record's owner field.
 */
#include "app/cpu-lod/rad_lod_build.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "app/cpu-lod/rad_lod_tree.h"

namespace {

using nimbrel::RadLodArrays;

// Copies at most 255 bytes into the zeroed 256-byte message, so a longer text is cut and a
// terminating NUL always remains.
void setError(RadLodError* error, int32_t code, const std::string& message) {
  if (!error) return;
  std::memset(error, 0, sizeof *error);
  error->code = code;
  std::memcpy(error->message, message.data(), std::min<std::size_t>(message.size(), 255));
}

// An empty vector's data() need not be null, so emptiness is tested here to give callers a
// reliable null for an absent array.
template <typename Vector>
auto* firstOrNull(Vector& v) {
  return v.empty() ? nullptr : v.data();
}

}  // namespace

extern "C" int32_t rad_lod_build(const RadLodInput* input, RadLodOutput* output, float lod_base,
                                 RadLodError* error) {
  return rad_lod_build_stoppable(input, output, lod_base, nullptr, nullptr, error);
}

extern "C" int32_t rad_lod_build_stoppable(const RadLodInput* input, RadLodOutput* output,
                                           float lod_base, RadLodShouldStop should_stop,
                                           void* context, RadLodError* error) {
  return rad_lod_build_releasing(input, output, lod_base, should_stop, nullptr, context, error);
}

extern "C" int32_t rad_lod_build_releasing(const RadLodInput* input, RadLodOutput* output, float lod_base,
                                           RadLodShouldStop should_stop, RadLodInputDone input_done,
                                           void* context, RadLodError* error) {
  if (!input || !output) {
    setError(error, RAD_LOD_NULL_ARGUMENT, "Input/output pointer is null.");
    return RAD_LOD_NULL_ARGUMENT;
  }
  // Zeroing comes after the null check and before any work, so each later failure return leaves an
  // empty record.
  std::memset(output, 0, sizeof *output);
  if (error) std::memset(error, 0, sizeof *error);

  // Nothing may cross the C boundary: working-memory exhaustion and any other failure of the
  // builder become statuses with the output left zeroed.
  RadLodArrays arrays;
  try {
    std::string message;
    const nimbrel::RadLodStopCheck stop{should_stop, context, input_done};
    if (!nimbrel::rad_lod_build_tree(*input, lod_base, arrays, message, stop)) {
      setError(error, RAD_LOD_BUILD_FAILED, message);
      return RAD_LOD_BUILD_FAILED;
    }
  } catch (const nimbrel::RadLodBuildStopped&) {
    setError(error, RAD_LOD_STOPPED, "The LOD build was stopped.");
    return RAD_LOD_STOPPED;
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so this handler must come first; otherwise exhausted
    // memory would be reported as status 2 instead of 3.
    setError(error, RAD_LOD_ALLOCATION_FAILED, "Failed to allocate LOD build working memory.");
    return RAD_LOD_ALLOCATION_FAILED;
  } catch (const std::exception& e) {
    setError(error, RAD_LOD_BUILD_FAILED, e.what());
    return RAD_LOD_BUILD_FAILED;
  }

  // The move happens before any pointer is taken, because the record must point into the heap
  // object's vectors and not into the local that dies on return.
  auto* owner = new (std::nothrow) RadLodArrays(std::move(arrays));
  if (!owner) {
    setError(error, RAD_LOD_ALLOCATION_FAILED, "Failed to allocate output owner.");
    return RAD_LOD_ALLOCATION_FAILED;
  }
  output->center_xyz = firstOrNull(owner->center);
  output->opacity = firstOrNull(owner->opacity);
  output->rgb_xyz = firstOrNull(owner->rgb);
  output->scale_xyz = firstOrNull(owner->scale);
  output->quat_xyzw = firstOrNull(owner->quat);
  output->sh1 = firstOrNull(owner->sh[0]);
  output->sh2 = firstOrNull(owner->sh[1]);
  output->sh3 = firstOrNull(owner->sh[2]);
  output->child_count_u16 = firstOrNull(owner->childCount);
  output->child_start_u32 = firstOrNull(owner->childStart);
  output->sh_degree = owner->shDegree;
  // Opacity holds one value per node, so its length is the node count; the centre array is three
  // times as long.
  output->count = owner->opacity.size();
  output->owner = owner;

  // An empty tree legitimately has null arrays, so only a non-empty one is checked. Degree 2, for
  // example, requires sh1 and sh2 but lets sh3 be null.
  if (output->count != 0) {
    const bool complete = output->center_xyz && output->opacity && output->rgb_xyz &&
                          output->scale_xyz && output->quat_xyzw && output->child_count_u16 &&
                          output->child_start_u32 && (output->sh_degree < 1 || output->sh1) &&
                          (output->sh_degree < 2 || output->sh2) &&
                          (output->sh_degree < 3 || output->sh3);
    if (!complete) {
      rad_lod_output_free(output);
      setError(error, RAD_LOD_ALLOCATION_FAILED, "Failed to allocate output buffers.");
      return RAD_LOD_ALLOCATION_FAILED;
    }
  }
  return RAD_LOD_OK;
}

extern "C" void rad_lod_output_free(RadLodOutput* output) {
  if (!output) return;
  // Deleting a null owner does nothing, and the zeroing below clears the owner, so a second call
  // on the same record is harmless.
  delete static_cast<RadLodArrays*>(output->owner);
  std::memset(output, 0, sizeof *output);
}
