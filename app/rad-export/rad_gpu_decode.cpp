/*
 * Decodes splat, SPZ and PLY files into five float arrays by running a compute kernel over the
 * file's bytes. Each decoder validates the input, obtains its kernel, uploads the bytes, sets the
 * parameters at binding 6 and leaves the launch and the read-back to runPass. Refusals come in two
 * kinds: unsupported, for a scene or machine this road cannot serve, and invalid, for bad input or
 * a buffer that could not be made. Cancellation is polled between the steps, not while a kernel
 * runs.
 */
#include "app/rad-export/rad_gpu_decode.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <variant>

#include "app/formats/file_bytes.h"
#include "app/formats/spz.h"
#include "app/formats/ply_decode_params.h"
#include "app/rad-export/rad_ply_decoder.h"
#include "app/platform/system/memory_statistics.h"
#include "app/shaders/shader_library.h"
#include "platform/compute/device.h"
#include "platform/compute/buffer.h"
#include "platform/compute/error.h"
#include "platform/compute/launch.h"
#include "platform/compute/transfer.h"

namespace nimbrel {

namespace {

using Clock = std::chrono::steady_clock;

// The largest splat count a 32-bit parameter can carry. The splat and PLY decoders compare against
// it before narrowing their counts; SPZ relies on makeSPZDecodeParams yielding nothing instead.
constexpr std::uint64_t kMaxEntry = std::numeric_limits<std::uint32_t>::max();
const char* const kOffsetsTooLarge =
    "file offsets do not fit the 32-bit decode parameters; using CPU decode fallback.";

// Both helpers build the error without throwing it, so the throw stays visible where the control
// flow ends.
RADSPZGPUDecodeError invalid(const std::string& text) { return RADSPZGPUDecodeError::invalidFormat(text); }
RADSPZGPUDecodeError unsupported(const std::string& text) { return RADSPZGPUDecodeError::unsupported(text); }

std::string milliseconds(Clock::time_point start) {
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", ms);
  return text;
}

// The five output arrays on the device, in binding order 1 to 5.
struct RADDecodeOutputs {
  compute::Buffer center, opacity, rgb, scale, quat;
};

// Centre 12, opacity 4, rgb 12, scale 12 and quaternion 16 bytes a splat, made in that order.
RADDecodeOutputs makeRADNativeDecodedBuffers(const compute::Context& context, std::uint64_t count) {
  // The list is evaluated left to right, which fixes the allocation order, and a throw part-way
  // releases the buffers already made. Together they take 56 bytes a splat, so a million splats
  // need 56 MB on the device.
  try {
    return {compute::Buffer(context, 12 * count), compute::Buffer(context, 4 * count),
            compute::Buffer(context, 12 * count), compute::Buffer(context, 12 * count),
            compute::Buffer(context, 16 * count)};
  } catch (const compute::ComputeError&) {
    throw invalid("failed to allocate RAD decode output buffers");
  }
}

// The numbers must match the argument order of the kernels. Centre, rgb and scale buffers have the
// same size, so swapping two of them would raise no error here and only give wrong scenes.
void bindRADNativeOutputs(const RADDecodeOutputs& outputs, compute::Kernel& kernel) {
  kernel.setBuffer(1, outputs.center);
  kernel.setBuffer(2, outputs.opacity);
  kernel.setBuffer(3, outputs.rgb);
  kernel.setBuffer(4, outputs.scale);
  kernel.setBuffer(5, outputs.quat);
}

// Creates the device buffer and fills it. A failure of either step becomes an invalid error with
// the caller's text, which names the format being read.
compute::Buffer inputBuffer(const compute::Context& context, std::span<const std::uint8_t> bytes,
                            const char* failure) {
  try {
    compute::Buffer buffer(context, bytes.size());
    compute::writeBytes(context, buffer, bytes.data(), bytes.size());
    return buffer;
  } catch (const compute::ComputeError&) {
    throw invalid(failure);
  }
}

// Runs the pass (the kernel's binding 6 already set) and reads the arrays back.
RADNativeDecodedBuffers runPass(const compute::Context& context, compute::Kernel& kernel,
                                const compute::Buffer& input, const RADDecodeOutputs& outputs,
                                std::uint64_t count) {
  kernel.setBuffer(0, input);
  bindRADNativeOutputs(outputs, kernel);
  // The group is no larger than the kernel allows nor than the scene: with a maximum of 256, 100
  // splats run in a group of 100. The outer max keeps it from reaching zero.
  const std::size_t group = std::max<std::size_t>(1, std::min<std::size_t>(kernel.maxGroupSize(), count));
  compute::launchItems(context, kernel, count, group);
  RADNativeDecodedBuffers decoded;
  decoded.count = static_cast<std::int64_t>(count);
  // The pass has no output for higher harmonics, so the SPZ and PLY decoders turn away any degree
  // above 0 before they get here.
  decoded.maxSh = 0;
  // The host vectors are sized before the reads and mirror the device buffers: 3 floats match 12
  // bytes a splat, 4 match 16.
  decoded.center.resize(3 * count);
  decoded.opacity.resize(count);
  decoded.rgb.resize(3 * count);
  decoded.scale.resize(3 * count);
  decoded.quat.resize(4 * count);
  compute::readBuffer(context, outputs.center, decoded.center);
  compute::readBuffer(context, outputs.opacity, decoded.opacity);
  compute::readBuffer(context, outputs.rgb, decoded.rgb);
  compute::readBuffer(context, outputs.scale, decoded.scale);
  compute::readBuffer(context, outputs.quat, decoded.quat);
  return decoded;
}

// Refused as unsupported, so that the export driver turns to the CPU road, which weighs its own
// needs: the counts come from a header that may claim far more than the file holds, and a driver
// asked past its limits may abort the process instead of failing the allocation.
void checkDecodeFits(const compute::Context& context, std::uint64_t count, std::uint64_t inputBytes,
                     std::uint64_t hostInputBytes) {
  // When the device reports no limits this test is skipped and the host budget below decides
  // alone.
  if (const auto limits = compute::deviceMemoryLimits(context.clDevice())) {
    // Three conditions: the input fits one allocation, the per-array item limit does not fall
    // below the full count, and input plus outputs fit the device's total. The scene runs in a
    // single pass, so a limit lower than the count is a refusal and not a reason to split.
    const bool fits =
        inputBytes <= limits->maxAllocationBytes &&
        compute::maxItemsForDevice(static_cast<std::int64_t>(count), *limits, {12, 4, 12, 12, 16}) ==
            static_cast<std::int64_t>(count) &&
        inputBytes + kRADDecodeOutputBytesPerSplat * count <= limits->globalBytes;
    if (!fits) throw unsupported("the scene exceeds the compute device's memory; using CPU decode fallback.");
  }
  // The input as read, its device copy, the device outputs and their copies read back (PoCL's
  // device memory is this host's), then what the native build holds beside them.
  const double needed = static_cast<double>(hostInputBytes) + static_cast<double>(inputBytes) +
                        static_cast<double>(count) * (2.0 * kRADDecodeOutputBytesPerSplat + kRADNativeBuildBytesPerSplat);
  if (needed > static_cast<double>(systemMemoryBudgetBytes())) {
    throw unsupported("the scene exceeds this machine's memory; using CPU decode fallback.");
  }
}

void logDecodeLine(const RADDecodeLog& log, const char* prefix, std::uint64_t count, Clock::time_point start) {
  // The log may be empty, as it is when decodeForRADOnGPU calls the decoders.
  if (log) log(prefix + std::to_string(count) + " splats, " + milliseconds(start) + " ms.");
}

}  // namespace

// Throws unsupported for a missing device and for a missing kernel alike, with separate texts, so
// a caller can tell either from a broken file by the kind of error.
compute::Kernel makeRADDecodePipeline(std::string_view functionName) {
  const ShaderLibrary& library = ShaderLibrary::shared();
  if (!library.hasDevice()) throw unsupported("GPU device/queue unavailable.");
  std::optional<compute::Kernel> kernel = library.makeKernel(functionName);
  if (!kernel) throw unsupported(std::string(functionName) + " kernel unavailable.");
  return std::move(*kernel);
}

// Translates the parser's error codes into the export's texts. The error's value is the offending
// degree, magic or version; the magic is padded to eight hex digits, so 0x1234 reads "bad magic
// 0x00001234". Codes without a case of their own become "truncated data".
SPZHeaderLayout parseSPZHeaderForRAD(std::span<const std::uint8_t> data) {
  try {
    return parseSPZHeader(data);
  } catch (const SPZHeaderError& error) {
    switch (error.code()) {
      case SPZHeaderError::unsupportedSHDegree:
        throw invalid("unsupported SH degree " + std::to_string(error.value()));
      case SPZHeaderError::badMagic: {
        char text[32];
        std::snprintf(text, sizeof text, "bad magic 0x%08x", error.value());
        throw invalid(text);
      }
      case SPZHeaderError::unsupportedVersion:
        throw invalid("unsupported version " + std::to_string(error.value()));
      case SPZHeaderError::truncatedDataSections: throw invalid("truncated data sections");
      default: throw invalid("truncated data");
    }
  }
}

namespace {

// The size check of a file of `fileBytes` bytes, with the export's texts.
void checkPLYDataSections(std::uint64_t fileBytes, const PLYHeaderInfo& header) {
  // An empty answer means the sections fit. The size comes in as a number because decodePLYForRAD
  // checks it while holding just the header, not the vertex data.
  const auto problem = validatePLYDataSections(fileBytes, header);
  if (!problem) return;
  switch (*problem) {
    case PLYDataSectionsProblem::missingChunkInfo: throw invalid("compressed PLY missing chunk info");
    case PLYDataSectionsProblem::truncatedCompressed: throw invalid("PLY data sections are truncated");
    case PLYDataSectionsProblem::truncatedStandard: throw invalid("PLY data section is truncated");
  }
}

}  // namespace

// For callers that hold the whole file: the span's length stands for the file size.
void validatePLYDataSections(std::span<const std::uint8_t> data, const PLYHeaderInfo& header) {
  checkPLYDataSections(static_cast<std::uint64_t>(data.size()), header);
}

RADNativeDecodedBuffers decodeSplatForRAD(const std::filesystem::path& url, const RADDecodeLog& log,
                                          const tasks::CancelToken& cancel) {
  const FileBytes file(url.string());
  cancel.throwIfCancelled();
  const auto bytes = file.bytes();
  // A record is 32 bytes and the format has no header, so the length is the sole check: 96 bytes
  // are 3 splats, while 100 bytes or an empty file are refused.
  if (bytes.size() < 32 || bytes.size() % 32 != 0) throw invalid("dot splat file has an invalid byte length");
  const std::uint64_t count = bytes.size() / 32;
  if (count > kMaxEntry) throw unsupported(kOffsetsTooLarge);
  compute::Kernel kernel = makeRADDecodePipeline("decode_splat_rad_native");
  const compute::Context& context = ShaderLibrary::shared().context();
  checkDecodeFits(context, count, bytes.size(), 0);
  const compute::Buffer input = inputBuffer(context, bytes, "failed to create splat input buffer");
  cancel.throwIfCancelled();
  const RADDecodeOutputs outputs = makeRADNativeDecodedBuffers(context, count);
  const auto start = Clock::now();
  // The parameter block is just the count; the kMaxEntry test above makes the cast lossless.
  kernel.setValue(6, static_cast<std::uint32_t>(count));
  RADNativeDecodedBuffers decoded = runPass(context, kernel, input, outputs, count);
  logDecodeLine(log, "GPU splat native-array decode finished: ", count, start);
  return decoded;
}

RADNativeDecodedBuffers decodeSPZForRAD(const std::filesystem::path& url, const RADDecodeLog& log,
                                        const tasks::CancelToken& cancel) {
  RADSourceFile source(url);
  return decodeSPZForRAD(source, log, cancel);
}

RADNativeDecodedBuffers decodeSPZForRAD(RADSourceFile& source, const RADDecodeLog& log,
                                        const tasks::CancelToken& cancel) {
  // The header alone first, so that nothing more is read, nor anything inflated, for a scene this
  // road cannot hold. A head no reader takes is refused below, by the whole stream's inflate.
  SPZHeadAnswer head;
  source.bytes.holdWhatIsRead(source.file, [&head](headread::HeadSource& file) { head = readSPZHead(file); });
  cancel.throwIfCancelled();
  if (head.kind == SPZHeadAnswer::Kind::value) {
    const SPZDeclaredSize& declared = head.value;
    if (declared.shDegree != 0) {
      throw unsupported("SH degree " + std::to_string(declared.shDegree) + "; using CPU decode fallback.");
    }
    if (!ShaderLibrary::shared().hasDevice()) throw unsupported("GPU device/queue unavailable.");
    // The inflated size is passed twice because the inflated bytes exist twice, in the host vector
    // made by gunzipData and in the device buffer filled from it.
    checkDecodeFits(ShaderLibrary::shared().context(), declared.points, declared.inflatedBytes,
                    declared.inflatedBytes);
  }
  source.holdWhole();
  cancel.throwIfCancelled();
  const std::span<const std::uint8_t> bytes = source.bytes.bytes();
  const auto inflateStart = Clock::now();
  const std::vector<std::uint8_t> data = gunzipData(bytes);
  if (log) {
    log("GPU SPZ gunzip finished: " + std::to_string(data.size()) + " bytes, " +
        milliseconds(inflateStart) + " ms.");
  }
  cancel.throwIfCancelled();
  // The header is parsed again from the inflated data and the degree tested again, since the head
  // read above may have given no value and so skipped those checks.
  const SPZHeaderLayout layout = parseSPZHeaderForRAD(data);
  if (layout.shDegree != 0) {
    throw unsupported("SH degree " + std::to_string(layout.shDegree) + "; using CPU decode fallback.");
  }
  if (layout.pointCount < 1) throw invalid("no points");
  const std::optional<SPZDecodeParams> params = makeSPZDecodeParams(layout, layout.pointCount, 0);
  if (!params) throw unsupported(kOffsetsTooLarge);
  compute::Kernel kernel = makeRADDecodePipeline("decode_spz_rad_native");
  const compute::Context& context = ShaderLibrary::shared().context();
  const compute::Buffer input = inputBuffer(context, data, "failed to create SPZ input buffer");
  cancel.throwIfCancelled();
  const RADDecodeOutputs outputs = makeRADNativeDecodedBuffers(context, layout.pointCount);
  // Started after the upload and the output allocation, so the logged time covers the kernel and
  // the read-back. Inflating has its own line.
  const auto start = Clock::now();
  kernel.setValue(6, *params);
  RADNativeDecodedBuffers decoded = runPass(context, kernel, input, outputs, layout.pointCount);
  logDecodeLine(log, "GPU SPZ native-array decode finished: ", layout.pointCount, start);
  return decoded;
}

RADNativeDecodedBuffers decodePLYForRAD(const std::filesystem::path& url, const RADDecodeLog& log,
                                        const tasks::CancelToken& cancel) {
  RADSourceFile source(url);
  return decodePLYForRAD(source, log, cancel);
}

RADNativeDecodedBuffers decodePLYForRAD(RADSourceFile& source, const RADDecodeLog& log,
                                        const tasks::CancelToken& cancel) {
  // The header alone first: a scene this road refuses costs no more.
  source.bytes.holdDeclared(source.file, plyHeaderExtent);
  cancel.throwIfCancelled();
  const std::span<const std::uint8_t> head = source.bytes.bytes();
  // The CPU reader takes only the exact format line; a file it refuses is refused here too, so the
  // road a file happens to take does not decide whether it converts.
  RADPLYDecoder::checkHeaderStart(head);
  const PLYHeaderInfo header = parsePLYHeader(head);
  // The file's size is used, not the length of the bytes held, which so far reach no further than
  // the header. A truncated file is thus refused before its vertex data is read.
  checkPLYDataSections(source.file.size(), header);
  if (header.shDegree != 0) {
    throw unsupported("PLY SH degree " + std::to_string(header.shDegree) + "; using CPU decode fallback.");
  }
  if (header.vertexCount < 1) throw invalid("PLY has no points");
  if (static_cast<std::uint64_t>(header.vertexCount) > kMaxEntry) throw unsupported(kOffsetsTooLarge);
  const auto count = static_cast<std::uint32_t>(header.vertexCount);
  const auto coefficients = static_cast<std::uint32_t>(header.shCoeffCount);
  // Built here so a file too large for the entries is refused before anything is allocated; a
  // missing key is reported where the block is bound.
  std::variant<PLYDecodeParams, CompressedPLYDecodeParams, PLYDecodeParamsProblem> params;
  if (header.isCompressed) {
    // The maker returns either its parameter block or a problem; visiting it flattens both
    // outcomes into the one variant shared by the two PLY layouts.
    std::visit([&](auto value) { params = value; },
               makeCompressedPLYDecodeParams(header, count, 0, coefficients));
  } else {
    std::visit([&](auto value) { params = value; }, makePLYDecodeParams(header, count, 0, coefficients));
  }
  if (const auto* problem = std::get_if<PLYDecodeParamsProblem>(&params);
      problem && *problem == PLYDecodeParamsProblem::offsetsTooLarge) {
    throw unsupported(kOffsetsTooLarge);
  }
  compute::Kernel kernel = makeRADDecodePipeline(header.isCompressed ? "decode_compressed_ply_rad_native"
                                                                     : "decode_ply_rad_native");
  const compute::Context& context = ShaderLibrary::shared().context();
  // Reads on from the header to the bytes the header declares, now that degree, count, offsets and
  // kernel have passed. The span is then taken afresh, as the earlier one covered the header
  // alone.
  source.bytes.holdDeclared(source.file, plyDeclaredBytes);
  cancel.throwIfCancelled();
  const std::span<const std::uint8_t> bytes = source.bytes.bytes();
  checkDecodeFits(context, count, bytes.size(), 0);
  const compute::Buffer input = inputBuffer(context, bytes, "failed to create PLY input buffer");
  cancel.throwIfCancelled();
  const RADDecodeOutputs outputs = makeRADNativeDecodedBuffers(context, count);
  const auto start = Clock::now();
  // Tested after the kernel, memory and buffer steps, so an unsupported refusal from those wins
  // over this invalid one. Past this point params holds a real parameter block.
  if (std::holds_alternative<PLYDecodeParamsProblem>(params)) {
    throw invalid(header.isCompressed ? "compressed PLY missing packed metadata"
                                      : "PLY missing required property offsets");
  }
  std::visit(
      [&](const auto& value) {
        // visit instantiates the lambda for each alternative, so the problem enum has to be left
        // out at compile time or it too would be compiled as a kernel argument.
        if constexpr (!std::is_same_v<std::decay_t<decltype(value)>, PLYDecodeParamsProblem>) {
          kernel.setValue(6, value);
        }
      },
      params);
  RADNativeDecodedBuffers decoded = runPass(context, kernel, input, outputs, count);
  cancel.throwIfCancelled();
  // The CPU reader refuses a PLY with any non-finite value; so does this road, so that such a file
  // is not turned into a RAD file of infinities but reaches that reader and its message.
  for (const std::vector<float>* values : {&decoded.center, &decoded.opacity, &decoded.rgb, &decoded.scale, &decoded.quat}) {
    // isfinite rejects NaN as well as infinities, and a single such value in one of the five
    // arrays refuses the whole scene. The scan falls inside the time logged below.
    if (!std::all_of(values->begin(), values->end(), [](float v) { return std::isfinite(v); })) {
      throw invalid("PLY contains non-finite splat values");
    }
  }
  logDecodeLine(log, "GPU PLY native-array decode finished: ", count, start);
  return decoded;
}

// Dispatches on the file kind with an empty log, so the decoders run silently. SPZ and PLY share
// the caller's source and the bytes it holds, whereas the splat decoder opens the path itself.
// Other kinds are refused as unsupported, not as invalid.
RADNativeDecodedBuffers decodeForRADOnGPU(SplatFileKind kind, RADSourceFile& source,
                                          const tasks::CancelToken& cancel) {
  switch (kind) {
    case SplatFileKind::splat: return decodeSplatForRAD(source.path, {}, cancel);
    case SplatFileKind::spz: return decodeSPZForRAD(source, {}, cancel);
    case SplatFileKind::ply: return decodePLYForRAD(source, {}, cancel);
    default: throw unsupported("no GPU decoder for this file kind.");
  }
}

}  // namespace nimbrel
