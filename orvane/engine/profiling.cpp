/*
 * Collects the timings of training steps and prints them as text summaries. A StepProfiler times
 * the phases of one step and, on finish, hands its record to the process-wide GpuProfileSummary.
 * That keeps running statistics, prints them once enough samples have arrived and then starts
 * over; whatever is left is printed when the program exits. A separate function reports how
 * closely two SSIM loss computations agree.
 */
#include "orvane/engine/profiling.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>

#include "orvane/engine/switches.h"

namespace orvane {

void GpuPhaseStats::add(double value) {
  sum += value;
  min = std::min(min, value);
  max = std::max(max, value);
  count += 1;
}

std::string formatModeCounts(const std::map<std::string, std::uint64_t>& counts) {
  if (counts.empty()) return "none";
  std::string text;
  for (const auto& [mode, count] : counts) {  // std::map<std::string> orders byte-wise
    if (!text.empty()) text += ",";
    text += mode + "=" + std::to_string(count);
  }
  return text;
}

GpuProfileSummary::GpuProfileSummary(std::ostream& out) : out_(out) {}

// Prints the samples gathered since the last periodic summary, or nothing if there are none. The
// stream is held by the summary and must still be usable at this point.
GpuProfileSummary::~GpuProfileSummary() { flush("final"); }

void GpuProfileSummary::add(const GpuProfileIterStats& record, std::uint32_t every) {
  if (samples_ == 0) firstIteration_ = record.iteration;
  lastIteration_ = record.iteration;
  samples_ += 1;
  double stepTotal = 0;
  for (const auto& [name, ms] : record.phases) {
    // Remembers the order in which phases first appear, for printing. The lookup has to come
    // before phases_[name], which inserts the entry.
    if (phases_.find(name) == phases_.end()) phaseOrder_.push_back(name);
    phases_[name].add(ms);
    stepTotal += ms;
  }
  // The step total is the sum of its phases, so time after the last phase call isn't in it.
  total_.add(stepTotal);
  // The order must match the enum in flush, which reads these by index: tilePairs is at 7 and is
  // printed through pairs.
  const std::uint32_t numbers[9] = {record.width,          record.height,     record.splats,
                                    record.visible,        record.projectedSortCount,
                                    record.tiles,          record.emittedTilePairs,
                                    record.tilePairs,      record.tilePairCapacity};
  for (int i = 0; i < 9; ++i) numbers_[i].add(double(numbers[i]));
  projectedSortModes_[record.projectedSortMode] += 1;
  tileModes_[record.tileMode] += 1;
  rasterBackwardModes_[record.rasterBackwardMode] += 1;
  // With every at 0 or 1, each record prints its own summary.
  if (samples_ >= every) flush("periodic");
}

void GpuProfileSummary::flush(const char* label) {
  // Returning here also keeps the averages below from being taken over no samples.
  if (samples_ == 0) return;
  enum { width, height, splats, visible, sortCount, tiles, emitted, pairs, capacity };
  // The stream is shared, std::cerr in the process-wide summary, so its number format is saved and
  // put back for other writers.
  const std::ios_base::fmtflags flags = out_.flags();
  const std::streamsize precision = out_.precision();
  out_ << std::fixed << std::setprecision(3);
  out_ << "GPU profile summary " << label << " iters " << firstIteration_ << "-" << lastIteration_
       << " samples=" << samples_ << " total_avg=" << total_.average() << "ms"
       << " total_min=" << total_.min << "ms" << " total_max=" << total_.max << "ms"
       << " image_avg=" << numbers_[width].average() << "x" << numbers_[height].average()
       << " splats_avg=" << numbers_[splats].average()
       << " visible_avg=" << numbers_[visible].average()
       << " visible_min=" << numbers_[visible].min << " visible_max=" << numbers_[visible].max
       << " projected_sort_count_avg=" << numbers_[sortCount].average()
       << " tiles_avg=" << numbers_[tiles].average()
       << " tile_pairs_avg=" << numbers_[pairs].average()
       << " emitted_tile_pairs_avg=" << numbers_[emitted].average()
       << " tile_pair_capacity_avg=" << numbers_[capacity].average()
       << " projected_sort_modes={" << formatModeCounts(projectedSortModes_) << "}"
       << " tile_modes={" << formatModeCounts(tileModes_) << "}"
       << " raster_backward_modes={" << formatModeCounts(rasterBackwardModes_) << "}\n";
  out_ << "  phases:";
  for (const std::string& name : phaseOrder_) {
    const GpuPhaseStats& stats = phases_.at(name);
    out_ << " " << name << "_avg=" << stats.average() << "ms[" << stats.min << "," << stats.max
         << "]";
  }
  out_ << "\n";
  out_.flags(flags);
  out_.precision(precision);
  // Each summary covers only the samples since the previous one.
  reset();
}

void GpuProfileSummary::reset() {
  firstIteration_ = 0;
  lastIteration_ = 0;
  samples_ = 0;
  phaseOrder_.clear();
  phases_.clear();
  total_ = {};
  for (auto& stats : numbers_) stats = {};
  projectedSortModes_.clear();
  tileModes_.clear();
  rasterBackwardModes_.clear();
}

GpuProfileSummary& gpuProfileSummary() {
  // A function-local static is destroyed at exit, which writes the "final" summary.
  static GpuProfileSummary summary(std::cerr);
  return summary;
}

StepProfiler::StepProfiler(bool enabled) : enabled_(enabled) {
  if (enabled_) last_ = std::chrono::steady_clock::now();
}

// Names the work that has just ended, since the time runs from the previous call or from
// construction. Calls 2 ms and 5 ms after the start record 2 and 3.
void StepProfiler::phase(const char* name) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  record_.phases.emplace_back(name, std::chrono::duration<double, std::milli>(now - last_).count());
  last_ = now;
}

void StepProfiler::finish() {
  // A second call does nothing, so a step is counted only once.
  if (!enabled_ || finished_) return;
  finished_ = true;
  // The summary is created before gpuProfileEvery() is read, so it outlives nothing it needs.
  GpuProfileSummary& summary = gpuProfileSummary();
  summary.add(record_, gpuProfileEvery());
}

void writeFusedSsimValidation(std::ostream& out, std::uint32_t iteration, float chainLoss,
                              float fusedLoss, const float* chainGradient,
                              const float* fusedGradient, std::size_t floatCount) {
  double sum = 0;
  double largest = 0;
  for (std::size_t i = 0; i < floatCount; ++i) {
    // Widened before subtracting, so that the difference of two close floats isn't rounded again.
    const double difference = std::fabs(double(chainGradient[i]) - double(fusedGradient[i]));
    sum += difference;
    largest = std::max(largest, difference);
  }
  // An empty gradient reports 0 instead of dividing 0 by 0.
  const double mean = floatCount == 0 ? 0.0 : sum / double(floatCount);
  out << std::fixed << std::setprecision(8);
  // Printed counting from 1; the 64-bit sum keeps the largest 32-bit iteration from wrapping to 0.
  out << "GPU fused SSIM validation iter " << (std::uint64_t(iteration) + 1)
      << ": old_loss=" << chainLoss << " fused_loss=" << fusedLoss
      << " loss_abs=" << std::fabs(chainLoss - fusedLoss) << " grad_mean_abs=" << mean
      << " grad_max_abs=" << largest << "\n";
}

}  // namespace orvane
