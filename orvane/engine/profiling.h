// Per-step GPU timing records and the process-wide summary written to standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

struct GpuProfileIterStats {
  std::uint32_t iteration = 0;  // the step's iteration + 1
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t splats = 0;
  std::uint32_t visible = 0;
  std::uint32_t projectedSortCount = 0;
  std::uint32_t tiles = 0;
  std::uint32_t emittedTilePairs = 0;
  std::uint32_t tilePairs = 0;
  std::uint32_t tilePairCapacity = 0;
  std::string projectedSortMode = "none";
  std::string tileMode = "none";
  std::string rasterBackwardMode = "unknown";
  std::vector<std::pair<std::string, double>> phases;  // milliseconds, in stage order
};

struct GpuPhaseStats {
  double sum = 0;
  double min = std::numeric_limits<double>::infinity();
  double max = 0;
  std::uint64_t count = 0;

  void add(double value);
  double average() const { return count == 0 ? 0.0 : sum / double(count); }
};

// "none" for an empty map, else key=count pairs in byte-wise key order, joined by ",".
std::string formatModeCounts(const std::map<std::string, std::uint64_t>& counts);

class GpuProfileSummary {
 public:
  // `out` receives the summaries; the process-wide summary writes to std::cerr.
  explicit GpuProfileSummary(std::ostream& out);
  ~GpuProfileSummary();  // flush("final")
  GpuProfileSummary(const GpuProfileSummary&) = delete;
  GpuProfileSummary& operator=(const GpuProfileSummary&) = delete;

  // Takes one step's record; writes a "periodic" summary once `every` records have gathered.
  void add(const GpuProfileIterStats& record, std::uint32_t every);
  void flush(const char* label);
  std::uint64_t samples() const { return samples_; }

 private:
  void reset();

  std::ostream& out_;
  std::uint32_t firstIteration_ = 0;
  std::uint32_t lastIteration_ = 0;
  std::uint64_t samples_ = 0;
  std::vector<std::string> phaseOrder_;
  std::map<std::string, GpuPhaseStats> phases_;
  GpuPhaseStats total_;
  GpuPhaseStats numbers_[9];
  std::map<std::string, std::uint64_t> projectedSortModes_;
  std::map<std::string, std::uint64_t> tileModes_;
  std::map<std::string, std::uint64_t> rasterBackwardModes_;
};

// The process-wide summary on std::cerr; it flushes "final" when the process exits.
GpuProfileSummary& gpuProfileSummary();

// Times the stages of one training step when profiling is on; does nothing otherwise.
class StepProfiler {
 public:
  explicit StepProfiler(bool enabled);
  bool enabled() const { return enabled_; }
  GpuProfileIterStats& record() { return record_; }
  // Appends (name, milliseconds since the previous mark) to the record.
  void phase(const char* name);
  // Hands the record to the process-wide summary (once; later calls do nothing).
  void finish();

 private:
  bool enabled_;
  bool finished_ = false;
  std::chrono::steady_clock::time_point last_;
  GpuProfileIterStats record_;
};

// Compares the chain's image gradient with the fused kernel's over n floats and writes the
// validation line. The stream stays in fixed notation with 8 decimals afterwards.
void writeFusedSsimValidation(std::ostream& out, std::uint32_t iteration, float chainLoss,
                              float fusedLoss, const float* chainGradient,
                              const float* fusedGradient, std::size_t floatCount);

}  // namespace orvane
