// The GPU decode of .splat, SPZ and PLY (standard and compressed) sources into planar arrays for
// the native LOD build: one pass of the app's shader library over the whole file. Scenes with SH
// bands, machines without a compute device and files too large for the kernels' 32-bit parameter
// entries are refused as "unsupported", so the export driver converts them on the CPU.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/formats/ply_header.h"
#include "app/formats/splat_file_kind.h"
#include "app/rad-export/rad_native_bridge.h"
#include "app/rad-export/rad_source_file.h"
#include "app/splat/spz_header_layout.h"
#include "app/tasks/cancel_token.h"
#include "platform/compute/kernel.h"

namespace nimbrel {

// The error of all three decoders: "GPU SPZ decode: " or "GPU SPZ decode unsupported: " followed
// by the text, whichever the format.
class RADSPZGPUDecodeError : public std::runtime_error {
 public:
  enum class Kind { invalidFormat, unsupported };

  static RADSPZGPUDecodeError invalidFormat(const std::string& text) { return {Kind::invalidFormat, text}; }
  static RADSPZGPUDecodeError unsupported(const std::string& text) { return {Kind::unsupported, text}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

 private:
  RADSPZGPUDecodeError(Kind c, const std::string& text)
      : std::runtime_error((c == Kind::invalidFormat ? "GPU SPZ decode: " : "GPU SPZ decode unsupported: ") + text),
        kind_(c), text_(text) {}
  Kind kind_;
  std::string text_;
};

// The five output arrays of a decode: centre, opacity, colour, scale and rotation floats.
inline constexpr std::uint64_t kRADDecodeOutputBytesPerSplat = 4 * (3 + 1 + 3 + 3 + 4);
// What the native LOD build and the RAD encode hold beside their input, a splat: a conversion of
// two million splats peaks at about 575 bytes a splat, input and decode arrays included.
inline constexpr std::uint64_t kRADNativeBuildBytesPerSplat = 400;

// Receives the decoders' timing lines when given.
using RADDecodeLog = std::function<void(const std::string&)>;

// Each reads the whole file, decodes every splat on the GPU and blocks until done. A scene whose
// buffers exceed the compute device's limits (global memory, largest allocation), or which with
// the native build would exceed this machine's memory budget, is refused as unsupported before
// any buffer is made (for SPZ, before the stream is inflated). The result
// has maxSh 0 and no SH bands. Throws RADSPZGPUDecodeError, and passes on the errors of the file
// read, the inflate, the PLY header parser and the compute layer unchanged. `cancel` is looked at
// between the read, the upload, the pass and the checks after it (tasks::CancellationError).
RADNativeDecodedBuffers decodeSplatForRAD(const std::filesystem::path& url, const RADDecodeLog& log = {},
                                          const tasks::CancelToken& cancel = {});
RADNativeDecodedBuffers decodeSPZForRAD(const std::filesystem::path& url, const RADDecodeLog& log = {},
                                        const tasks::CancelToken& cancel = {});
RADNativeDecodedBuffers decodePLYForRAD(const std::filesystem::path& url, const RADDecodeLog& log = {},
                                        const tasks::CancelToken& cancel = {});

// The SPZ and PLY decoders of a source the export has open: the header first (whatever of it
// `source.bytes` holds already is not read again), and the body only for a scene this road
// decodes, so a scene with SH bands costs its header here. The bytes read stay held in
// `source.bytes` for the CPU reader when the decode fails.
RADNativeDecodedBuffers decodeSPZForRAD(RADSourceFile& source, const RADDecodeLog& log = {},
                                        const tasks::CancelToken& cancel = {});
RADNativeDecodedBuffers decodePLYForRAD(RADSourceFile& source, const RADDecodeLog& log = {},
                                        const tasks::CancelToken& cancel = {});

// The decoder of the kind (.splat, SPZ or PLY); the driver's first road. Throws as above.
RADNativeDecodedBuffers decodeForRADOnGPU(SplatFileKind kind, RADSourceFile& source,
                                          const tasks::CancelToken& cancel = {});

// The named function of the app's shader library on the library's device. Throws unsupported
// "GPU device/queue unavailable." without a device, or name + " kernel unavailable." when the
// library or the function is missing.
compute::Kernel makeRADDecodePipeline(std::string_view functionName);

// The SPZ header reader with the export's texts ("truncated data", "bad magic 0x%08x",
// "unsupported version N", "unsupported SH degree N", "truncated data sections").
SPZHeaderLayout parseSPZHeaderForRAD(std::span<const std::uint8_t> data);

// The PLY size check with the export's texts ("compressed PLY missing chunk info", "PLY data
// sections are truncated", "PLY data section is truncated"), as invalidFormat.
void validatePLYDataSections(std::span<const std::uint8_t> data, const PLYHeaderInfo& header);

}  // namespace nimbrel
