// The trainer as a child process on the CPU path, followed the way a parent follows it: standard
// output line by line, the control file written after an "Iter" line, exit status and files.
// Runs without an OpenCL device (OCL_ICD_VENDORS points at an empty folder), and a second time on
// the device (ORVANE_PROCESS_TEST_DEVICE set), where the fallback warning is absent and each
// evaluation also prints its render statistics.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "orvane/cli/options.h"
#include "orvane/data/ply.h"
#include "orvane/data/test_support.h"
#include "orvane/testing/synthetic_dataset.h"

namespace {
namespace fs = std::filesystem;
using orvane::testing::TempDir;

// Orvane as a child: standard output through a pipe, standard error into a file. The child is
// killed when the test ends early.
class Child {
 public:
  // Starts the program and keeps the read end of its output pipe. Standard error goes to a file,
  // so there is no second pipe that could fill up while a test reads the first.
  Child(const std::vector<std::string>& args, const fs::path& errFile) {
    const std::string exe = std::string(NIMBREL_BIN_DIR) + "/orvane";
    int fds[2];
    // O_CLOEXEC closes both original descriptors in the child at exec. The copies made by dup2 do
    // not inherit the flag, so its standard streams stay open.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      // Truncated at each start, so a test that runs several children reads only the latest one's
      // text.
      const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, STDERR_FILENO);
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent's write end is closed by now; if it stayed open, the pipe would never report the
    // end of output after the child exits.
    fd_ = fds[0];
  }
  ~Child() {
    // finish sets pid_ to -1 once it has waited for the child, so a process id that may since
    // belong to another process is not killed.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would kill the same child and close the same descriptor a second time.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next complete line of standard output; none at the end of output or after a minute of
  // silence (a hung child fails the test instead of hanging it).
  std::optional<std::string> readLine() {
    for (;;) {
      // One read can bring several lines, so the buffer is served first and the pipe is asked only
      // when no full line is left.
      const std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        // Kept for checks on the whole output, including the lines that readUntil passes over.
        lines.push_back(line);
        return line;
      }
      // The output has ended; text without a line break stays in buffer_ for finish to pick up.
      if (fd_ < 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      // Timeout (0) and error (-1) both return with fd_ still open, which is how finish tells a
      // hang from the end of output.
      if (::poll(&p, 1, 60000) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      // Zero means the writing side is closed. The next pass finds no full line and returns none.
      if (n <= 0) {
        ::close(fd_);
        fd_ = -1;
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The first line starting with prefix, reading on.
  std::optional<std::string> readUntil(const std::string& prefix) {
    while (std::optional<std::string> line = readLine()) {
      if (line->starts_with(prefix)) return line;
    }
    return std::nullopt;
  }

  // Reads the rest of the output and returns the exit status (-1 for a signal or a hang).
  int finish() {
    // Drains the pipe before waiting: a child blocked on a full pipe would not exit, and waitpid
    // has no timeout.
    while (readLine()) {
    }
    if (!buffer_.empty()) lines.push_back(buffer_);  // an unterminated last line
    if (fd_ >= 0) return -1;                         // silent for a minute: killed by the destructor
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    pid_ = -1;
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }

  std::vector<std::string> lines;

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
};

// Replaces the control file in one step, so the child never sees half a word.
void writeControl(const fs::path& file, const std::string& word) {
  // The temporary file sits beside the target because rename replaces a file in one step only
  // within one file system.
  const fs::path temporary = file.string() + ".tmp";
  orvane::testing::writeFile(temporary, word + "\n");
  fs::rename(temporary, file);
}

// Built on first use and then shared by the tests of this process, so a test that needs a changed
// dataset works on a copy. The folder is declared before the path that is built inside it.
const fs::path& dataset() {
  static TempDir folder;
  static const fs::path path = [] {
    synthetic::Options o;
    // With every third view held out, six views give the 4 training and 2 evaluation views that
    // ShortRunToDone expects.
    o.views = 6;
    o.width = 64;
    o.height = 48;
    o.focal = 60;
    o.points = 150;
    const fs::path p = folder / "garden";
    synthetic::writeColmapBinary(synthetic::makeScene(o), p);
    return p;
  }();
  return path;
}

class OrvaneProcess : public ::testing::Test {
 protected:
  std::vector<std::string> args(std::vector<std::string> extra) const {
    std::vector<std::string> all{dataset().string(), "--allow-cpu-fallback", "--export-path", exports().string(),
                                 "--control-file", control().string()};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
  fs::path exports() const { return dir_ / "out"; }
  fs::path control() const { return dir_ / "control"; }
  fs::path errFile() const { return dir_ / "stderr"; }
  std::string err() const { return orvane::testing::readFile(errFile()); }
  std::vector<fs::path> plyFiles() const {
    std::vector<fs::path> found;
    // A run that exports nothing may leave no folder, and directory_iterator throws on a missing
    // one.
    if (fs::exists(exports())) {
      for (const auto& entry : fs::directory_iterator(exports())) {
        if (entry.path().extension() == ".ply") found.push_back(entry.path());
      }
    }
    return found;
  }

  // GoogleTest builds a new fixture object for each test, so exports, control file and error text
  // are not shared between tests.
  TempDir dir_;
};

// Only the presence of the variable counts; an empty value selects the device too.
bool onDevice() { return std::getenv("ORVANE_PROCESS_TEST_DEVICE") != nullptr; }

const std::string kWarning =
    onDevice() ? "" : "warning: no OpenCL device available; using approximate CPU fallback\n";

// Fits paths without quotes or line breaks, which the program prints escaped.
std::string exportedLine(const fs::path& file) { return "Exported \"" + file.string() + "\""; }

TEST_F(OrvaneProcess, ShortRunToDone) {
  // Exports fall at 5 and 10, and the last one at 12 comes with the end of the run, after the
  // evaluation: three files in all.
  Child child(args({"--total-train-iters", "12", "--export-every", "5", "--eval-split-every", "3",
                    "--eval-save-to-disk", "true", "--align-to-first-camera", "true"}),
              errFile());
  ASSERT_EQ(child.finish(), 0) << err();
  // The alternation has no group of its own, so each use wraps it in parentheses; otherwise it
  // would split the pattern of the whole line.
  const std::string number = "[0-9.e+-]+|nan|inf";
  const std::string iter = ": loss (" + number + "), visible [0-9]+, splats 150, elapsed [0-9]+s";
  const std::string n = "[0-9]+", f = "(" + number + ")", range = "\\[" + f + ", " + f + "\\]";
  const std::string renderStats = "projected " + n + " splats, " + n + " tile intersections, " + n +
                                   " active tiles, " + n + " nonzero pixels, max rgb " + f + ", max alpha " + f +
                                   ", x " + range + ", y " + range + ", depth " + range +
                                   ", extent min/med/max \\[" + f + ", " + f + ", " + f + "\\]";
  // One pattern for each line, in order. Frames 1 and 4 are held out for evaluation, so the first
  // training camera is frame 2.
  std::vector<std::string> expected{
      "Loading dataset " + std::regex_replace("\"" + dataset().string() + "\"", std::regex(R"([.+])"), R"(\$&)"),
      R"(Using COLMAP points for initialization \(150 points\))",
      "Loaded dataset with 4 training views and 2 eval views",
      "Initialized 150 splats, SH degree 3",
      "Export alignment: first training camera frame_0002\\.png",
      "Iter 5" + iter,
      "Exported \"" + exports().string() + "/export_05\\.ply\"",
      "Iter 10" + iter,
      "Exported \"" + exports().string() + "/export_10\\.ply\"",
      "Iter 12" + iter,
      "Eval render 1: " + renderStats,
      "Eval render 2: " + renderStats,
      "Eval iter 12: PSNR (" + number + "), SSIM (" + number + ")",
      "Exported \"" + exports().string() + "/export_12\\.ply\"",
      "Done training",
  };
  // Entries 10 and 11 are the two render statistics lines, which the CPU path does not print.
  if (!onDevice()) expected.erase(expected.begin() + 10, expected.begin() + 12);
  // Has to stop the test on a mismatch, since the loop below uses one index for both lists.
  ASSERT_EQ(child.lines.size(), expected.size()) << ::testing::PrintToString(child.lines);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(std::regex_match(child.lines[i], std::regex(expected[i]))) << child.lines[i] << "\n" << expected[i];
  }
  EXPECT_EQ(err(), kWarning);
  EXPECT_EQ(orvane::loadSplatFromPly(exports() / "export_12.ply").count(), 150u);
  EXPECT_EQ(plyFiles().size(), 3u);
  EXPECT_TRUE(fs::exists(exports() / "eval_12" / "frame_0001.png"));
  EXPECT_TRUE(fs::exists(exports() / "eval_12" / "frame_0004.png"));
}

TEST_F(OrvaneProcess, CancelAfterAnIterLine) {
  // Far more iterations than the run can do before the word arrives; it blocks on a full pipe
  // when this side stops reading.
  Child child(args({"--total-train-iters", "1000000", "--export-every", "0"}), errFile());
  ASSERT_TRUE(child.readUntil("Iter "));
  // Written only after an Iter line has been read, so the word arrives while training is under
  // way.
  writeControl(control(), "cancel");
  // Status 2 sets a cancelled run apart from success (0) and an error (1).
  EXPECT_EQ(child.finish(), 2) << err();
  EXPECT_TRUE(child.lines.back().starts_with("Iter ")) << child.lines.back();
  // Periodic exports are off, so an export line here could only come from the cancel itself.
  for (const std::string& line : child.lines) {
    EXPECT_FALSE(line.starts_with("Exported") || line == "Done training") << line;
  }
  EXPECT_TRUE(plyFiles().empty());
  EXPECT_EQ(err(), kWarning);
}

TEST_F(OrvaneProcess, StopAndExportAfterAnIterLine) {
  Child child(args({"--total-train-iters", "1000000", "--export-every", "0"}), errFile());
  ASSERT_TRUE(child.readUntil("Iter "));
  writeControl(control(), "stopAndExport");
  ASSERT_EQ(child.finish(), 0) << err();
  // How many Iter lines come first depends on timing, so the closing four lines are counted from
  // the back.
  const std::size_t n = child.lines.size();
  ASSERT_GE(n, 4u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(child.lines[n - 4], m, std::regex(R"(Iter ([0-9]+): loss .*)"))) << child.lines[n - 4];
  // The stopping iteration is known only from the last Iter line. The name pads it to the digits
  // of the total: with 1000000, iteration 42 becomes 0000042.
  const fs::path file = exports() / orvane::formatExportName("export_{iter}.ply", std::stoul(m[1]), 1000000);
  EXPECT_EQ(child.lines[n - 3], exportedLine(file));
  EXPECT_EQ(child.lines[n - 2], "Stop-and-export requested");
  EXPECT_EQ(child.lines[n - 1], "Done training");
  EXPECT_EQ(orvane::loadSplatFromPly(file).count(), 150u);
  EXPECT_EQ(plyFiles().size(), 1u);
}

TEST_F(OrvaneProcess, ControlWordsBeforeTheStart) {
  // Here the word is in place before the child starts: stopAndExport still trains one iteration
  // and exports it, while cancel ends the run before the first.
  writeControl(control(), "stopAndExport");
  {
    // Starting from 41, the first iteration is 42, and it is also the last one reported.
    Child child(args({"--total-train-iters", "1000000", "--start-iter", "41"}), errFile());
    ASSERT_EQ(child.finish(), 0) << err();
    const std::size_t n = child.lines.size();
    ASSERT_GE(n, 4u);
    EXPECT_TRUE(child.lines[n - 4].starts_with("Iter 42: loss ")) << child.lines[n - 4];
    EXPECT_EQ(child.lines[n - 3], exportedLine(exports() / "export_0000042.ply"));
  }
  writeControl(control(), "cancel");
  // Removes the first child's export, so the final check sees only what the second one writes.
  fs::remove_all(exports());
  Child child(args({"--total-train-iters", "1000000"}), errFile());
  EXPECT_EQ(child.finish(), 2);
  // The last line comes from initialization, so no iteration was reported before the cancel.
  EXPECT_TRUE(child.lines.back().starts_with("Initialized ")) << child.lines.back();
  EXPECT_TRUE(plyFiles().empty());
}

TEST_F(OrvaneProcess, BadDatasetEndsWithAnErrorLine) {
  const struct {
    fs::path dataset;
    std::string message;
  } cases[] = {
      {dir_ / "missing", "Source does not exist: " + (dir_ / "missing").string()},
      {dir_ / "plain", "Format not recognized: expected COLMAP or Nerfstudio dataset"},
  };
  // Makes the second folder exist without a model in it, which sets its message apart from that of
  // the missing path.
  orvane::testing::writeFile(dir_ / "plain" / "notes.txt", "no model here");
  for (const auto& c : cases) {
    Child child({c.dataset.string(), "--allow-cpu-fallback"}, errFile());
    EXPECT_EQ(child.finish(), 1);
    // The loading line comes before the source is checked, so even a missing folder is announced.
    EXPECT_EQ(child.lines, std::vector<std::string>{"Loading dataset \"" + c.dataset.string() + "\""});
    EXPECT_EQ(err(), kWarning + "error: " + c.message + "\n");
  }
}

// Datasets made to hurt end at once with an error line that names the cause, and no export.
TEST_F(OrvaneProcess, HostileDatasetsEndWithAClearErrorLine) {
  using orvane::testing::writeFile;
  const std::string identity = "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]";
  // The cameras look at a ball at the origin; points far above and below it are in no picture.
  const fs::path away = dir_ / "away";
  {
    synthetic::Options o;
    o.views = 4, o.width = 64, o.height = 48, o.focal = 60, o.points = 10;
    synthetic::writeColmapText(synthetic::makeScene(o), away);
    // Every camera moved a million units sideways: the scene is far off every picture's edge.
    for (const auto& entry : fs::recursive_directory_iterator(away)) {
      if (entry.path().filename() != "images.txt") continue;
      std::istringstream in(orvane::testing::readFile(entry.path()));
      std::string line, out;
      // COLMAP's images.txt has two lines for each image, the pose and then its 2D points. The
      // flag flips on each line that is neither empty nor a comment, so this relies on points
      // lines that are not empty.
      bool imageLine = true;
      while (std::getline(in, line)) {
        if (!line.empty() && line[0] != '#' && imageLine) {
          std::istringstream fields(line);
          std::vector<std::string> words;
          for (std::string w; fields >> w;) words.push_back(w);
          // A pose line holds the image id, four quaternion numbers and then the translation, so
          // word 5 is its x component.
          words[5] = "1000000";
          line.clear();
          for (const std::string& w : words) line += w + " ";
        }
        if (!line.empty() && line[0] != '#') imageLine = !imageLine;
        out += line + "\n";
      }
      writeFile(entry.path(), out);
    }
  }
  const fs::path sparse = dir_ / "sparse";
  // A copy, because the next steps change a file and dataset() is shared.
  fs::copy(dataset(), sparse, fs::copy_options::recursive);
  fs::path camerasBin;
  for (const auto& entry : fs::recursive_directory_iterator(sparse)) {
    if (entry.path().filename() == "cameras.bin") camerasBin = entry.path();
  }
  // Growing a file this way writes no data, so on file systems with sparse files the 5,000,000,000
  // bytes take almost no space.
  ASSERT_EQ(::truncate(camerasBin.c_str(), 5'000'000'000LL), 0);
  // A PNG header that declares 20,000 x 20,000 pixels, and no intrinsics size to spare reading it.
  const fs::path bomb = dir_ / "bomb";
  {
    // The explicit length is needed because the literal contains zero bytes, and a string built
    // from the pointer alone would end at the first.
    std::string png("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\0\0\x4E\x20\0\0\x4E\x20\x08\x06\0\0\0\0\0\0\0", 33);
    writeFile(bomb / "a.png", png + std::string(4096, '\0'));
    writeFile(bomb / "transforms.json", R"({"camera_angle_x":1,"frames":[{"file_path":"a.png","transform_matrix":)" + identity + "}]}");
  }
  const fs::path far = dir_ / "far";
  writeFile(far / "a.png", "");
  // 1e300 is finite as a double but far above the largest f32, about 3.4e38, so it cannot survive
  // the narrowing.
  writeFile(far / "transforms.json", R"({"w":4,"h":4,"fl_x":4,"frames":[{"file_path":"a.png","transform_matrix":)"
                                         "[[1,0,0,1e300],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}]}");
  // The figures follow from the inputs: 67108864 bytes are 64 MiB, and 2.98 GiB are 3.2e9 bytes,
  // or 8 for each of the 20000 x 20000 pixels.
  const struct {
    fs::path dataset;
    std::string message;
  } cases[] = {
      {away, "None of the 10 start splats is in view of any of the 4 training cameras: the dataset's camera poses or "
             "intrinsics do not match its scene"},
      {sparse, "COLMAP cameras file " + camerasBin.string() +
                   " is 5000000000 bytes, more than the 67108864 bytes such a file may hold"},
      {bomb, "Image " + (bomb / "a.png").string() +
                 " declares 20000 x 20000 pixels of 4 channels at 8 bits, which take 2.98 GiB to decode, more "
                 "than the 2 GiB the trainer decodes an image in"},
      {far, "Nerfstudio transforms file " + (far / "transforms.json").string() +
                ": Nerfstudio transform_matrix of image a.png is not finite as a 32-bit float"},
  };
  for (const auto& c : cases) {
    Child child({c.dataset.string(), "--allow-cpu-fallback", "--export-path", exports().string()}, errFile());
    EXPECT_EQ(child.finish(), 1) << c.dataset;
    // Only the end is compared, so a warning ahead of the error does not matter.
    EXPECT_TRUE(err().ends_with("error: " + c.message + "\n")) << err();
    EXPECT_TRUE(plyFiles().empty());
  }
}

TEST_F(OrvaneProcess, LongTextsAreCutInTheErrorLine) {
  const fs::path data = dir_ / "long";
  // A number of 1,048,576 digits, which would make the error line over a megabyte long if it were
  // quoted in full.
  const std::string width(1 << 20, '9');
  orvane::testing::writeFile(data / "cameras.txt", "1 PINHOLE " + width + " 48 60 60 32 24\n");
  Child child({data.string(), "--allow-cpu-fallback"}, errFile());
  EXPECT_EQ(child.finish(), 1);
  const std::string text = err();
  const std::string camerasFile = (data / "cameras.txt").string();
  // The path's length depends on the temporary folder, so it is added to the 400 characters
  // allowed for the warning and the shortened message.
  EXPECT_LT(text.size(), 400u + camerasFile.size()) << text.substr(0, 1000);
  EXPECT_TRUE(text.starts_with(kWarning + "error: COLMAP cameras file " + camerasFile +
                               ": COLMAP camera 1 has an invalid width: 999"))
      << text;
  EXPECT_TRUE(text.ends_with("999\n")) << text;
}

TEST_F(OrvaneProcess, NoDeviceWithoutFallback) {
  // With a device present the run would start, and the refusal could not be seen.
  if (onDevice()) GTEST_SKIP() << "a device is present";
  Child child({dataset().string()}, errFile());
  EXPECT_EQ(child.finish(), 1);
  // The device is checked before the loading line is printed.
  EXPECT_TRUE(child.lines.empty());
  EXPECT_EQ(err(),
            "error: No OpenCL device is available to this process. Install an OpenCL driver (for example the "
            "pocl-opencl-icd package), or pass --allow-cpu-fallback only for loader/export smoke tests. The CPU "
            "fallback is approximate and is not expected to produce good training output.\n");
}

TEST_F(OrvaneProcess, PlannedEndBeyond32BitsFailsAtStartUp) {
  // 4294967295 is the largest 32-bit count; one level of one refinement step makes it 4294967296,
  // which would wrap to 0 in 32 bits.
  Child child(args({"--total-train-iters", "4294967295", "--lod-levels", "1", "--lod-refine-steps", "1"}), errFile());
  EXPECT_EQ(child.finish(), 1);
  EXPECT_TRUE(child.lines.empty());
  EXPECT_TRUE(err().starts_with("error: Planned iteration count 4294967296 ")) << err();
}

TEST_F(OrvaneProcess, LineBreaksInPathsStayInsideTheirLine) {
  // A dataset and an export folder whose names carry a line break and a quote.
  const fs::path weird = dir_ / "data\nDone training";
  fs::copy(dataset(), weird, fs::copy_options::recursive);
  const fs::path out = dir_ / "out\"\nExported \"x.ply\"";
  Child child({weird.string(), "--allow-cpu-fallback", "--total-train-iters", "5", "--export-path", out.string()},
              errFile());
  ASSERT_EQ(child.finish(), 0) << err();
  // The line break is printed as a backslash and an n, so the folder's name stays within one line.
  EXPECT_EQ(child.lines.front(), "Loading dataset \"" + dir_.path().string() + "/data\\nDone training\"");
  EXPECT_EQ(std::count(child.lines.begin(), child.lines.end(), "Done training"), 1);
  std::vector<std::string> exported;
  for (const std::string& line : child.lines) {
    // Printed raw, the export path would start a second line with the same word, and this list
    // would hold two entries.
    if (line.starts_with("Exported")) exported.push_back(line);
  }
  EXPECT_EQ(exported, std::vector<std::string>{"Exported \"" + dir_.path().string() +
                                               "/out\\\"\\nExported \\\"x.ply\\\"/export_5.ply\""});
  // Escaping applies to the output only; on disk the folder keeps its real name.
  EXPECT_TRUE(fs::exists(out / "export_5.ply"));
}

}  // namespace
