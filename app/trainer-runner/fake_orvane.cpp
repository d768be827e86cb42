// A stand-in trainer for the runner's tests: it takes the trainer's command line, obeys the
// control file between steps and prints the trainer's lines, and misbehaves as told by the file
// "fake-mode" in its dataset folder, or in the sparse model staged there (a word on the first
// line):
//   normal     a short training run with one final export ("model.ply" or --export-name)
//   json       structured progress and result lines; the result names a foreign SPZ file
//   split      a quoted "Exported" path whose "è" arrives in two writes, the second only once
//              the reader has taken the first out of the pipe, so it reads the line in two; a
//              newer PLY lies beside the one it names
//   nonewline  the last line ("Done training") has no line feed
//   noply      reports success without exporting anything
//   outside    reports an export outside the run folder (and writes one inside)
//   fail       "error: ..." on standard error, exit status 1
//   exit2      exit status 2 at once
//   exit3      exit status 3 without a word
//   hang       prints the first line, then sleeps until it is signalled
//   noisy      a megabyte on standard error on the way, then as normal
// It also writes its working directory to "fake-cwd" in the run folder.
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "orvane/protocol/format.h"
#include "orvane/protocol/printer.h"

namespace {

std::string firstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  const auto first = line.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return line.substr(first, line.find_last_not_of(" \t\r\n") - first + 1);
}

void writeSplatPly(const std::filesystem::path& file) {
  const char* names[] = {"x", "y", "z", "f_dc_0", "f_dc_1", "f_dc_2", "opacity", "scale_0",
                         "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"};
  const int count = 8;
  std::ofstream out(file, std::ios::binary);
  out << "ply\nformat binary_little_endian 1.0\nelement vertex " << count << "\n";
  for (const char* name : names) out << "property float " << name << "\n";
  out << "end_header\n";
  for (int i = 0; i < count; ++i) {
    const float values[] = {float(i % 2), float(i / 2 % 2), float(i / 4), 0.5f, 0.1f, -0.2f, 2.0f,
                            -3.0f,        -3.0f,            -3.0f,        1.0f, 0.0f, 0.0f,  0.0f};
    out.write(reinterpret_cast<const char*>(values), sizeof values);
  }
}

void say(const orvane::Event& event) {
  const auto line = orvane::printLine(event) + "\n";
  [[maybe_unused]] auto written = ::write(STDOUT_FILENO, line.data(), line.size());
}

void sayRaw(const std::string& text) {
  [[maybe_unused]] auto written = ::write(STDOUT_FILENO, text.data(), text.size());
}

// Waits until the reader has taken everything written to standard output out of the pipe, so
// what is written next reaches it in a read of its own however slow it is. A pause would not:
// a reader that wakes late takes both writes in one read. False when the pipe still holds bytes
// after a minute, or standard output is no pipe to ask.
bool waitUntilStdoutIsRead() {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    int unread = 0;
    if (::ioctl(STDOUT_FILENO, FIONREAD, &unread) != 0) return false;
    if (unread == 0) return true;
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  std::filesystem::path dataset;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--") && i + 1 < argc) {
      options[arg] = argv[++i];
    } else {
      dataset = arg;
    }
  }
  const std::filesystem::path runFolder = options["--export-path"];
  const std::string exportName = options.count("--export-name") ? options["--export-name"] : "model.ply";
  const std::filesystem::path control = options["--control-file"];
  const long total = std::stol(options.count("--total-train-iters") ? options["--total-train-iters"] : "20");
  std::string mode = firstLine(dataset / "fake-mode");
  if (mode.empty()) mode = firstLine(dataset / "sparse" / "0" / "fake-mode");
  std::ofstream(runFolder / "fake-cwd") << std::filesystem::current_path().string();

  if (mode == "exit2") return 2;
  if (mode == "exit3") return 3;
  say(orvane::LoadingEvent{dataset.string()});
  if (mode == "hang") {
    for (;;) ::pause();
  }
  if (mode == "fail") {
    std::cerr << "warning: few images\nerror: Dataset has no usable views" << std::endl;
    return 1;
  }
  if (mode == "json") {
    sayRaw(R"({"type":"progress","phase":"training","fraction":0.5,"iteration":3})" "\n");
    writeSplatPly(runFolder / exportName);
    const auto ply = orvane::escapeJsonText((runFolder / exportName).string());
    sayRaw(R"({"type":"result","summary":{"sparseFolder":"/elsewhere/sparse","imageFolder":"/elsewhere/images","splatFolder":"/elsewhere","plyFile":")" +
           ply + R"(","spzFile":"/elsewhere/model.spz","outputSplatCount":8,"iterationsCompleted":3,"finalLoss":0.25,"warnings":[]}})" "\n");
    return 0;
  }
  say(orvane::LoadedEvent{4, 0});
  say(orvane::ColmapPointsEvent{100});
  say(orvane::InitializedEvent{8, 3});
  std::string noise(1 << 20, 'n');
  for (long iter = 1; iter <= total; ++iter) {
    const auto word = firstLine(control);
    if (word == "cancel") return 2;
    if (mode == "noisy" && iter == 1) std::cerr << noise << std::endl;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const bool stop = firstLine(control) == "stopAndExport";
    if (iter % 5 == 0 || iter == total || stop) {
      orvane::IterEvent event;
      event.iter = static_cast<uint64_t>(iter);
      event.loss = 0.5f / float(iter);
      event.visible = 8;
      event.splats = 8;
      say(event);
    }
    if (stop) {
      writeSplatPly(runFolder / exportName);
      say(orvane::ExportedEvent{(runFolder / exportName).string()});
      say(orvane::StopRequestedEvent{});
      say(orvane::DoneEvent{});
      return 0;
    }
  }
  if (mode == "noply") {
    say(orvane::DoneEvent{});
    return 0;
  }
  if (mode == "split") {
    const auto name = runFolder / "sc\xC3\xA8ne.ply";
    writeSplatPly(name);
    // A newer PLY beside it, which the runner's search would take: only the line names this one.
    const auto newer = runFolder / "newer.ply";
    writeSplatPly(newer);
    std::filesystem::last_write_time(name, std::filesystem::last_write_time(newer) - std::chrono::hours(1));
    const auto line = orvane::printLine(orvane::ExportedEvent{name.string()}) + "\n";
    const auto cut = line.find('\xA8');
    sayRaw(line.substr(0, cut));
    if (!waitUntilStdoutIsRead()) {
      std::cerr << "fake orvane: nobody read the first half of the split line" << std::endl;
      return 4;
    }
    sayRaw(line.substr(cut));
    say(orvane::DoneEvent{});
    return 0;
  }
  writeSplatPly(runFolder / exportName);
  if (mode == "outside") {
    const auto outside = runFolder.parent_path() / "outside.ply";
    writeSplatPly(outside);
    say(orvane::ExportedEvent{outside.string()});
  } else {
    say(orvane::ExportedEvent{(runFolder / exportName).string()});
  }
  if (mode == "nonewline") {
    sayRaw("Done training");
    return 0;
  }
  say(orvane::DoneEvent{});
  return 0;
}
