// RAD export speed and memory: the whole conversion of a synthetic PLY in the trainer's layout at
// SH 0 and SH 3 (time per stage, peak resident memory, output bytes per splat against the PLY),
// the native LOD build alone and RADMaker with 1, 2, 4 and 8 workers.
// NIMBREL_BENCH_SPLATS sets the scene size (default 1,000,000; CI runs a smoke size).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "app/formats/file_bytes.h"
#include "app/rad-export/rad_export.h"
#include "app/rad-export/rad_export_test_support.h"
#include "app/rad-export/rad_file_output.h"
#include "app/rad-export/rad_maker.h"
#include "app/rad-export/rad_native_bridge.h"
#include "app/rad-export/rad_ply_decoder.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

std::int64_t sceneSplats() {
  const char* text = std::getenv("NIMBREL_BENCH_SPLATS");
  // Text that is not a number parses as 0 and is raised to 1, as are negative values, so the
  // per-splat counters never divide by zero.
  return text ? std::max<std::int64_t>(std::atoll(text), 1) : 1000000;
}

// Peak resident memory since the last reset, from /proc (VmHWM), in MiB.
double peakResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives the figure in kB, hence the division: 2048 kB becomes 2.0. The offset 6
    // skips the label "VmHWM:", and atof skips the blanks after it. Without such a line the result
    // is 0.
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// Writing 5 lowers the recorded peak to the current resident size, not to zero, so memory already
// held, such as a cached scene, still counts in the next peak. The temporary stream is flushed and
// closed at the end of the statement.
void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One PLY file per SH degree, written once per run.
const fs::path& plyFile(int shDegree) {
  static std::map<int, fs::path> files;
  // operator[] inserts an empty path for a new degree, which marks the file as not yet written.
  // References into a std::map survive later insertions, so a path returned earlier stays valid.
  auto& path = files[shDegree];
  if (path.empty()) {
    // main builds this same name again to delete the file, so the two must change together.
    path = fs::temp_directory_path() /
           ("rad-export-bench-" + std::to_string(::getpid()) + "-sh" + std::to_string(shDegree) + ".ply");
    writeBytes(path, makeTrainerLayoutPLY(sceneSplats(), shDegree, 42));
  }
  return path;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The driver's CPU road, stage by stage, with the time of each as a counter.
void BM_ConvertStages(benchmark::State& state) {
  const int shDegree = static_cast<int>(state.range(0));
  const fs::path& in = plyFile(shDegree);
  // The extension is replaced on a copy, since the PLY path is still needed for its size below.
  const fs::path out = fs::path(in).replace_extension(".rad");
  double read = 0, lod = 0, encode = 0, write = 0;
  std::size_t outBytes = 0;
  // Called after plyFile, so the reset follows the making of the PLY, whose memory peak would
  // otherwise be reported as the conversion's.
  resetPeakResident();
  for (auto _ : state) {
    // The clock restarts before each stage. Freeing the scene, tree and result at the end of an
    // iteration falls in no stage, so the four stage times add up to slightly less than the
    // benchmark's own time.
    auto t = std::chrono::steady_clock::now();
    const FileBytes file(in.string(), RADPLYDecoder::declaredBytes);
    const RADReadScene scene = RADPLYDecoder::decode(file.bytes());
    read += seconds(t);
    t = std::chrono::steady_clock::now();
    RADMakerScene maker;
    maker.nativeSH0 = buildNativeLOD(scene.splats, scene.shDegree);
    maker.lodTree = true;
    lod += seconds(t);
    t = std::chrono::steady_clock::now();
    const RADMakerResult result = RADMaker{}.encode(maker);
    encode += seconds(t);
    t = std::chrono::steady_clock::now();
    writeRADFileAtomically(out, result.data);
    write += seconds(t);
    outBytes = result.data.size();
  }
  const double n = static_cast<double>(state.iterations());
  // The sums run over all iterations, so dividing by their number gives the mean seconds per
  // conversion.
  state.counters["read_s"] = read / n;
  state.counters["lod_s"] = lod / n;
  state.counters["encode_s"] = encode / n;
  state.counters["write_s"] = write / n;
  state.counters["peak_MiB"] = peakResidentMiB();
  state.counters["rad_B_per_splat"] = static_cast<double>(outBytes) / sceneSplats();
  state.counters["ply_B_per_splat"] = static_cast<double>(fs::file_size(in)) / sceneSplats();
  fs::remove(out);
}
// Wall time is reported because the default CPU time covers the main thread only and would miss
// work done on other threads.
BENCHMARK(BM_ConvertStages)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConvertSplatFileToRAD(benchmark::State& state) {
  const fs::path& in = plyFile(static_cast<int>(state.range(0)));
  const fs::path out = fs::path(in).replace_extension(".rad");
  resetPeakResident();
  // Unlike the staged case, this times the library's single entry point, which reads the PLY and
  // leaves the RAD file whose size is taken below.
  for (auto _ : state) convertSplatFileToRAD(in, out);
  state.counters["peak_MiB"] = peakResidentMiB();
  state.counters["rad_B_per_splat"] = static_cast<double>(fs::file_size(out)) / sceneSplats();
  fs::remove(out);
}
BENCHMARK(BM_ConvertSplatFileToRAD)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

const RADReadScene& sceneSH0() {
  // The file's bytes live only until this statement ends; the decoded scene stays for the whole
  // process and serves both the LOD and the worker benchmarks.
  static const RADReadScene scene = RADPLYDecoder::decode(FileBytes(plyFile(0).string()).bytes());
  return scene;
}

void BM_RadLodBuild(benchmark::State& state) {
  const RADReadScene& scene = sceneSH0();
  for (auto _ : state) benchmark::DoNotOptimize(buildNativeLOD(scene.splats, 0));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(scene.splats.size()));
}
BENCHMARK(BM_RadLodBuild)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RADMakerWorkers(benchmark::State& state) {
  // Built once and shared by the runs with 1, 2, 4 and 8 workers, so they encode the same tree and
  // its construction is never timed.
  static const auto native = buildNativeLOD(sceneSH0().splats, 0);
  RADMakerScene scene;
  scene.nativeSH0 = native;
  scene.lodTree = true;
  RADMaker maker;
  maker.workerCount = static_cast<int>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(maker.encode(scene));
  // Items are counted from the built LOD, not from the scene's splats, so this rate is not
  // directly comparable with that of BM_RadLodBuild.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(native->raw.count));
}
BENCHMARK(BM_RADMakerWorkers)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace nimbrel

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (int sh : {0, 3}) {
    std::error_code ec;
    // The name is rebuilt rather than asked of plyFile, which would write a PLY that a filtered
    // run never needed. With the error code overload, a file that was never made does not raise an
    // exception.
    std::filesystem::remove(nimbrel::fs::temp_directory_path() /
                                ("rad-export-bench-" + std::to_string(::getpid()) + "-sh" +
                                 std::to_string(sh) + ".ply"),
                            ec);
  }
  return 0;
}
