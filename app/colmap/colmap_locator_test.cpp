/*
 * Checks the search, the probes, the help parsing and the user-facing notes without an installed
 * COLMAP, along with the texts of ColmapSfMError. Parsing tests feed help text straight into the
 * functions. Probe tests launch small shell scripts or a FakeColmap from a scratch folder, and
 * read back the files these leave behind to see what was asked and which child was started. The
 * cancel test runs each probe on a second thread and uses a named pipe to hold the child in place
 * until the cancel ends it.
 */
#include "app/colmap/colmap_locator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "app/colmap/colmap_options.h"
#include "app/colmap/colmap_sfm_error.h"
#include "app/colmap/colmap_test_support.h"
#include "app/colmap/fake_colmap.h"

namespace nimbrel::colmap {
namespace {

using testing::ScratchFolder;

TEST(ColmapLocator, CandidatesTakeTheFixedPlacesThenAbsoluteSearchPathEntries) {
  using Paths = std::vector<std::filesystem::path>;
  // Only "/usr/bin" is left once the empty entries are gone, and it is appended although the fixed
  // places already hold it.
  EXPECT_EQ(colmapExecutableCandidates("::/usr/bin:"),
            (Paths{"/usr/local/bin/colmap", "/usr/bin/colmap", "/usr/bin/colmap"}));
  // "bin" and "./tools" do not start with '/' and are dropped. The space in "/opt/c b/bin" stays,
  // since only ':' separates entries.
  EXPECT_EQ(colmapExecutableCandidates("bin:./tools:/opt/c b/bin"),
            (Paths{"/usr/local/bin/colmap", "/usr/bin/colmap", "/opt/c b/bin/colmap"}));
  EXPECT_EQ(colmapExecutableCandidates(""), (Paths{"/usr/local/bin/colmap", "/usr/bin/colmap"}));
}

TEST(ColmapLocator, VersionsFromBanners) {
  const struct {
    std::string help;
    std::optional<ColmapVersion> version;
  } cases[] = {
      {testing::helpText("3.8", "colmap"), ColmapVersion{3, 8, 0}},
      {testing::helpText("4", "colmap"), ColmapVersion{4, 0, 0}},
      {testing::helpText("4.1.1", "colmap"), ColmapVersion{4, 1, 1}},
      // A 4.1 command's help has its banner only in its log lines.
      {testing::helpText("4.1.1", "global_mapper"), ColmapVersion{4, 1, 1}},
      {"COLMAP 3.9.1 -- Structure", ColmapVersion{3, 9, 1}},
      {"COLMAP 4", ColmapVersion{4, 0, 0}},
      {"COLMAP 10.2.1.7", ColmapVersion{10, 2, 1}},
      {"COLMAP\n3.7", ColmapVersion{3, 7, 0}},
      {"colmap 4.0", std::nullopt},
      {"no banner", std::nullopt},
  };
  // The help text is streamed into the failure message because all rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(colmapVersion(c.help), c.version) << c.help;
  // The patch of 9 must not outweigh the lower minor number; the next line pins the minimum itself
  // as accepted.
  EXPECT_LT((ColmapVersion{3, 7, 9}), minimumColmapVersion);
  EXPECT_GE((ColmapVersion{3, 8, 0}), minimumColmapVersion);
}

TEST(ColmapLocator, HelpListsOnlyWholeCommandLines) {
  // The spaces on both sides of the name are trimmed before the comparison; the case after it
  // differs by one trailing letter and must fail.
  EXPECT_TRUE(colmapHelpListsCommand("x\n  view_graph_calibrator  \ny", "view_graph_calibrator"));
  EXPECT_FALSE(colmapHelpListsCommand("  view_graph_calibrators\n", "view_graph_calibrator"));
  EXPECT_FALSE(colmapHelpListsCommand(testing::helpText("3.8", "colmap"), "global_mapper"));
  EXPECT_FALSE(colmapHelpListsCommand(testing::helpText("3.8", "colmap"), "rig_configurator"));
  EXPECT_TRUE(colmapHelpListsCommand(testing::helpText("4", "colmap"), "global_mapper"));
  EXPECT_TRUE(colmapHelpListsCommand(testing::helpText("4", "colmap"), "view_graph_calibrator"));
  for (const char* command : {"global_mapper", "rig_configurator", "view_graph_calibrator"}) {
    EXPECT_TRUE(colmapHelpListsCommand(testing::helpText("4.1.1", "colmap"), command)) << command;
  }
}

// Goes from help text through colmapCapabilities to the note, so it also covers that a command
// which merely begins with global_mapper is not taken for it.
TEST(ColmapLocator, GlobalMappingNoteNamesWhatTheFoundColmapLacks) {
  const struct {
    std::string help;
    std::optional<std::string> note;
  } cases[] = {
      // The help texts of the two releases the app meets on Debian.
      {testing::helpText("3.8", "colmap"), "Needs COLMAP 4 (found 3.8)"},
      {testing::helpText("4", "colmap"), std::nullopt},
      {"COLMAP 3.9.1\n  mapper\n", "Needs COLMAP 4 (found 3.9.1)"},
      // A 4.x build without the command, and a help without a banner: no version to blame.
      {"COLMAP 4.0\n  mapper\n  global_mapper_x\n", "Needs global_mapper (COLMAP 4.0)"},
      {"  mapper\n", "Needs COLMAP's global_mapper"},
      {"  global_mapper\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(globalMappingUnavailableNote(colmapCapabilities(c.help)), c.note) << c.help;
  }
}

// "colmap gui" on a COLMAP built without its GUI exits at once; "gui -h" says so the same way.
TEST(ColmapLocator, GuiProbeTakesOnlyColmapsOwnWordForAMissingGui) {
  ScratchFolder scratch;
  // One fake serves every row and is steered through files in its control folder: "output-gui"
  // holds what the gui command prints, and the presence of "fail-gui" makes it fail.
  testing::FakeColmap fake(scratch);
  const auto glog = scratch.path() / "glog";
  const auto probe = [&] { return probeColmapCapabilities(fake.executable(), glog); };
  const struct {
    const char* name;
    const char* output;
    bool fails;
    bool hasGui;
  } cases[] = {
      {"4.1.1 without GUI",
       "E20261216 01:02:03.456 gui.cc:42] Cannot start graphical user interface. COLMAP was built "
       "without GUI support or Qt dependency was not found.\n",
       true, false},
      {"3.8 without GUI",
       "ERROR: Cannot start colmap GUI; colmap was built without GUI support or QT dependency is "
       "missing.\n",
       true, false},
      {"a GUI's option list", "Options:\n  -h [ --help ]\n  --import_path arg\n", false, true},
      // Another failure is no word on the GUI: the viewer stays offered.
      {"another failure", "Segmentation fault\n", true, true},
      {"the text but exit 0", "built without GUI support\n", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.set("output-gui", c.output);
    if (c.fails) {
      fake.set("fail-gui");
    } else {
      // The marker of an earlier failing row would otherwise still be there and turn this row's
      // exit into a failure.
      std::filesystem::remove(fake.control() / "fail-gui");
    }
    // Starts a new call record, so the check of the last call below can only see children started
    // for this row.
    std::filesystem::remove(fake.control() / "calls");
    const auto capabilities = probe();
    // An assertion rather than an expectation, because the lines below dereference the optional.
    ASSERT_TRUE(capabilities.has_value());
    EXPECT_EQ(capabilities->hasGraphicalInterface, c.hasGui);
    EXPECT_EQ(fake.calls().back(), "gui -h");
    // The note must appear exactly when the GUI is missing, which ties the user's message to the
    // probed flag.
    EXPECT_EQ(colmapViewerUnavailableNote(*capabilities).has_value(), !c.hasGui);
  }
  // No help text: nothing is known, and the GUI is not asked.
  fake.set("fail--h");
  // The comparison below wants the complete list of commands, so the calls of the rows above have
  // to go first.
  std::filesystem::remove(fake.control() / "calls");
  EXPECT_EQ(probe(), std::nullopt);
  EXPECT_EQ(fake.commands(), std::vector<std::string>{"-h"});

  // A COLMAP that opens a window instead of answering is ended and counts as having a GUI.
  const auto hanging = scratch.script("hanging-colmap", "[ \"$1\" = gui ] && exec sleep 600\nexit 0\n");
  // The script replaces itself with a sleep of 600 seconds when asked for gui, so the 50 ms
  // timeout has to end it. The signal exit then yields true.
  EXPECT_TRUE(probeColmapGraphicalInterface(hanging, glog, std::chrono::milliseconds(50)));
}

TEST(ColmapLocator, ViewerNoteNamesTheVersion) {
  // The two flags are the global mapper and the GUI, in that order; only the second affects this
  // note.
  ColmapCapabilities capabilities{ColmapVersion{4, 1, 1}, true, false};
  EXPECT_EQ(colmapViewerUnavailableNote(capabilities),
            "This COLMAP (4.1.1) was built without its graphical interface, so it cannot show the "
            "sparse model. A COLMAP built with its GUI opens it here.");
  capabilities.version.reset();
  // rfind with position 0 tests for a prefix. The sentence must run straight on from "This
  // COLMAP", with no empty parentheses where the version was.
  EXPECT_EQ(colmapViewerUnavailableNote(capabilities)->rfind("This COLMAP was built without", 0), 0u);
  capabilities.hasGraphicalInterface = true;
  EXPECT_EQ(colmapViewerUnavailableNote(capabilities), std::nullopt);
}

TEST(ColmapLocator, AcceptsTheFirstRunnableCandidateOfAtLeast38) {
  ScratchFolder scratch;
  const auto banner = [&](const std::string& name, const std::string& body) {
    std::filesystem::create_directories(scratch.path() / name);
    return scratch.script(name + "/colmap", body);
  };
  // From here each script is turned down by a different check: a version below the minimum, a
  // failing exit status despite a good banner, a missing banner, and text that is not UTF-8.
  const auto old = banner("old", "echo 'COLMAP 3.7 -- x'\n");
  const auto failing = banner("failing", "echo 'COLMAP 4.0.1'; exit 1\n");
  const auto silent = banner("silent", "echo 'no banner'\n");
  // printf turns \377 into the byte 255, which cannot occur in UTF-8, so the output is refused
  // although its banner names 4.0.
  const auto binary = banner("binary", "printf 'COLMAP 4.0 \\377\\n'\n");
  // Exits with 2 unless its first argument is "-h", so being chosen also proves how it was asked.
  // It writes the log folder it was given into a file beside itself for the check below.
  const auto debian = banner("debian",
                             "[ \"$1\" = -h ] || exit 2\n"
                             "echo \"COLMAP 3.8 -- x\"; echo \"$GLOG_log_dir\" > \"$(dirname \"$0\")/glog\"\n");
  // Stands behind the 3.8 script in the list to show that the first match wins over a newer
  // version.
  const auto newer = banner("newer", "echo 'COLMAP 3.9.1'\n");
  const auto plain = scratch.path() / "plain";
  std::ofstream(plain) << "#!/bin/sh\necho 'COLMAP 4.0'\n";  // not executable
  const auto glog = scratch.path() / "glog-folder";

  // The missing path and the file without the execute bit fall out at the file check; the next
  // four are started and rejected by their answers.
  EXPECT_EQ(locateColmapExecutableAmong({scratch.path() / "missing", plain, old, failing, silent,
                                         binary, debian, newer},
                                        glog),
            debian);
  EXPECT_EQ(testing::readText(debian.parent_path() / "glog"), glog.string() + "\n");
  // The test never creates this folder, so its existence shows that the probe did.
  EXPECT_TRUE(std::filesystem::is_directory(glog));
  EXPECT_EQ(locateColmapExecutableAmong({old, newer}, glog), newer);
  EXPECT_EQ(locateColmapExecutableAmong({old, failing, silent}, glog), std::nullopt);
}

TEST(ColmapLocator, ProbeAsksACommandForItsHelp) {
  ScratchFolder scratch;
  const auto fake = scratch.script("colmap", "echo \"asked: $*\"; echo err >&2\n");
  // "$*" joins the arguments the script received, showing that the command comes before "-h". The
  // second line was written to standard error and has to be in the same text.
  EXPECT_EQ(probeColmapHelp(fake, scratch.path(), std::string("mapper")), "asked: mapper -h\nerr\n");
  // A path that cannot be launched gives an empty result, not an exception.
  EXPECT_EQ(probeColmapHelp(scratch.path() / "missing", scratch.path()), std::nullopt);
}

// The app's quit raises the probe's cancel: the child that is asked is ended and no other is
// started, whichever probe runs. The fake's "-h" waits on a pipe the test never writes unless the
// probe failed to end it (then it answers, and the test fails instead of hanging).
TEST(ColmapLocator, ACancelEndsTheProbesChildAndStartsNoOther) {
  using Probe = std::function<bool(const std::filesystem::path& waiting, const std::filesystem::path& other,
                                   const std::filesystem::path& glog, const tasks::CancelToken&)>;
  // Each entry reduces its probe's result to whether there was one, so three different return
  // types can share the same body.
  const struct {
    const char* name;
    Probe answers;
  } cases[] = {
      {"help", [](const auto& waiting, const auto&, const auto& glog, const auto& cancel) {
         return probeColmapHelp(waiting, glog, std::nullopt, cancel).has_value();
       }},
      {"capabilities", [](const auto& waiting, const auto&, const auto& glog, const auto& cancel) {
         return probeColmapCapabilities(waiting, glog, cancel).has_value();
       }},
      {"the search", [](const auto& waiting, const auto& other, const auto& glog, const auto& cancel) {
         return locateColmapExecutableAmong({waiting, other}, glog, cancel).has_value();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch;
    // Opening a named pipe for reading blocks until someone opens it for writing, so the script
    // stays at its read without using a timer.
    const auto pipe = scratch.fifo("answer");
    const auto started = scratch.path() / "started";
    const auto answered = scratch.path() / "answered";
    // Creates the file empty, sleeps a second and only then writes its arguments, which widens the
    // gap between file and line, so waiting for the file alone would cancel too early. Appending
    // means a second start would add a second line.
    const auto waiting = scratch.script(
        "waiting-colmap", ": >> '" + started.string() + "'\nsleep 1\necho \"$*\" >> '" + started.string() + "'\nread line < '" + pipe.string() +
                              "'\necho x > '" + answered.string() + "'\necho 'COLMAP 4.0'\n");
    const auto otherStarted = scratch.path() / "other-started";
    const auto other = scratch.script("other-colmap", "echo x > '" + otherStarted.string() + "'\necho 'COLMAP 4.0'\n");
    tasks::CancelToken cancel;
    // Runs on its own thread so this one can raise the cancel. The lambda holds references to the
    // locals above, and the future is declared after them: a future from std::async waits for its
    // task when destroyed, so the task ends before they do.
    auto probing = std::async(std::launch::async, [&] { return c.answers(waiting, other, scratch.path() / "glog", cancel); });
    // Safety nets only: the normal path never waits for them. The child's line, not its file: the
    // shell makes the file before its echo writes the line, and a cancel between the two would
    // leave it empty.
    for (int i = 0; i < 6000 && testing::readText(started).empty(); ++i) {
      // 6000 rounds of 10 ms allow at least sixty seconds for the child to report its start.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(testing::readText(started).empty());
    cancel.cancel();
    if (probing.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      std::ofstream(pipe) << "answer\n";
    }
    // get() returns only when the probe has finished, so the files checked below are no longer
    // being written by a probe still under way.
    EXPECT_FALSE(probing.get());
    EXPECT_FALSE(std::filesystem::exists(answered));  // ended, not answered
    // One line means one start. In the capabilities row a viewer probe would have appended "gui
    // -h" here.
    EXPECT_EQ(testing::readText(started), "-h\n");  // "gui -h" was never asked
    // Only the search is given the second script to run; for the other two rows this holds
    // trivially.
    EXPECT_FALSE(std::filesystem::exists(otherStarted));
  }
}

TEST(ColmapSfMError, Descriptions) {
  // Wrapping what() in a std::string makes the comparison one of text, not of pointers. Output of
  // nothing but whitespace adds no detail paragraph.
  EXPECT_EQ(std::string(ColmapSfMError::processFailed("/usr/bin/colmap mapper", " \n\t").what()),
            "COLMAP failed while running /usr/bin/colmap mapper.");
  // 5000 characters between blanks, and the message is expected to end in exactly the 1200 y's.
  // The blanks have to be trimmed before the cut, or the three at the end would take the place of
  // three y's.
  const auto output = "\n  " + std::string(3800, 'x') + std::string(1200, 'y') + "  \n";
  const auto failed = ColmapSfMError::processFailed("c", output);
  EXPECT_EQ(std::string(failed.what()), "COLMAP failed while running c.\n\n" + std::string(1200, 'y'));
  // Shortening applies to the message alone: output() still gives the full text, blanks included.
  EXPECT_EQ(failed.output(), output);
  EXPECT_EQ(std::string(ColmapSfMError::processLaunchFailed("Permission denied").what()),
            "COLMAP could not start. Details: Permission denied");
  EXPECT_EQ(std::string(ColmapSfMError::missingExecutable().what()),
            "COLMAP is not installed. Install it with apt (sudo apt install colmap), then restart "
            "Nimbrel Studio.");
  EXPECT_EQ(std::string(ColmapSfMError::invalidSparseModel("Could not parse.").what()),
            "COLMAP produced a sparse model that Nimbrel Studio could not prepare for mask "
            "undistortion. Could not parse.");
  EXPECT_EQ(ColmapSfMError::noSparseModel().kind(), ColmapSfMError::Kind::noSparseModel);
  EXPECT_EQ(std::string(ColmapSfMError::missingSphericalManifest().what()),
            "COLMAP rig mode needs prepared 360 view metadata, but none was available.");
}

}  // namespace
}  // namespace nimbrel::colmap
