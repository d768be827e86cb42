// libFuzzer target for the trainer's output as the app reads it: the input is standard output
// bytes, handed over in two pieces (a line may be split anywhere), then once more as one line and
// as standard error. Any bytes give progress records or none, never a crash or a deep recursion.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/trainer-runner/trainer_output.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbrel::trainer;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  TrainerOutput output(30000, 1);
  std::size_t records = 0;
  const ProgressSink sink = [&](const SplatConversionProgress& progress) {
    if (!(progress.fraction >= 0 && progress.fraction <= 1)) __builtin_trap();
    ++records;
  };
  const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
  output.appendStdout(bytes.substr(0, split), sink);
  output.appendStdout(bytes.substr(split), sink);
  output.appendStdout("\n", sink);
  output.handleLine(bytes, sink);
  output.appendStderr(bytes);
  const TrainerOutputState state = output.state();
  if (state.lastLoss != state.lastLoss) __builtin_trap();  // kept finite
  return 0;
}
