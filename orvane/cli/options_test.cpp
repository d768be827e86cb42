/*
 * Checks option handling from the outside, by feeding argument lists and small args.txt files to
 * the parser and comparing the resulting options or the exact error text. Cases go through
 * parse(), or through parseError() when a failure is expected, while the usage text and the
 * args.txt tokenizer are called directly. Tests that need real folders build them in a TempDir
 * first, because parseCommandLine() itself looks for an args.txt near the dataset path. The tests
 * share no state, so they can run in any order.
 */
#include "orvane/cli/options.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace orvane {
namespace {
namespace fs = std::filesystem;

// Runs the real entry point on a list of arguments. The program name goes in first, since argv[0]
// is not an option, and it must go in before the pointers are taken: inserting moves the strings
// and would leave earlier c_str() pointers dangling. No null pointer ends argv, so the parser has
// to stop at argc.
ProgramOptions parse(std::vector<std::string> args) {
  args.insert(args.begin(), "orvane");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  return parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// Turns a failure into its message, so that a table can compare plain strings. A call that
// succeeds yields "<no error>", which then shows up as a mismatch in the expectation.
std::string parseError(std::vector<std::string> args) {
  try {
    parse(std::move(args));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// A scratch folder per test, removed afterwards.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the six X characters in place and returns the same buffer, so the pattern
    // has to be a writable string that is still alive when path copies it.
    std::string pattern = (fs::temp_directory_path() / "orvane-options-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
  // Creates missing parent folders, so "garden/args.txt" works in an empty scratch folder. The
  // stream is a temporary that closes at the end of its statement, which puts the text on disk
  // before the next parse reads it.
  void write(const fs::path& relative, const std::string& text) const {
    fs::create_directories((path / relative).parent_path());
    std::ofstream(path / relative) << text;
  }
};

TEST(Usage, LayoutAndPadding) {
  const std::string text = usage();
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(text.rfind("orvane: ", 0), 0u);
  EXPECT_NE(text.find("\n\nUsage:\n  orvane PATH [options]\n\nDataset options:\n  --max-frames N\n"), std::string::npos);
  // Syntax padded to 31 columns, then one space.
  EXPECT_NE(text.find("\n  --max-resolution N              default 1920\n"), std::string::npos);
  // 31 characters or more: exactly one space.
  EXPECT_NE(text.find("\n  --align-to-first-camera [true|false] export splats in first training camera coordinates\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n  --refine-every N                default 100\n"), std::string::npos);
  EXPECT_NE(text.find("\n\nRefine options:\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("  --low-opacity-relocate-threshold F default 0.1\n"));
  // These options are accepted but left out of the help. The space before -h and -v keeps the
  // search from matching a hyphen inside a longer option name.
  for (const char* hidden : {"--help", "--verbose", "--lr-opacity", " -h", " -v"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  }
}

// The path and its parent do not exist, so no args.txt can change the defaults. Optional fields
// must stay empty here, which is a different state from an explicit 0. The {dataset} and {iter}
// placeholders are kept as written, since parsing does not expand them.
TEST(ParseCommandLine, Defaults) {
  const ProgramOptions o = parse({"/nonexistent/garden"});
  EXPECT_EQ(o.datasetPath, "/nonexistent/garden");
  EXPECT_EQ(o.train.totalTrainIters, 30000u);
  EXPECT_EQ(o.train.refineEvery, 100u);
  EXPECT_EQ(o.train.lrMean, 2e-05);
  EXPECT_EQ(o.train.backgroundNoiseStrength, 0.1f);
  EXPECT_FALSE(o.train.renderMode.has_value());
  EXPECT_EQ(o.model.shDegree, 3u);
  EXPECT_EQ(o.load.maxResolution, 1920u);
  EXPECT_FALSE(o.load.maxFrames.has_value());
  EXPECT_EQ(o.process.seed, 42u);
  EXPECT_EQ(o.process.exportPath, "./{dataset}_exports/");
  EXPECT_EQ(o.process.exportName, "export_{iter}.ply");
  EXPECT_FALSE(o.process.controlFile.has_value());
  EXPECT_FALSE(o.help);
}

TEST(ParseCommandLine, HelpAndMissingPath) {
  EXPECT_TRUE(parse({"--help"}).help);
  EXPECT_TRUE(parse({"-h"}).help);
  // Help does not end parsing: a bad option after --help is still reported.
  EXPECT_EQ(parseError({"--help", "--bogus"}), "Unknown option: --bogus");
  EXPECT_EQ(parseError({}), "Missing dataset path.\n\n" + usage());
  EXPECT_EQ(parseError({"--seed", "3"}), "Missing dataset path.\n\n" + usage());
}

TEST(ParseCommandLine, ErrorTable) {
  // "/d" is meant not to exist, so the args.txt lookup falls back to its parent "/", and the cases
  // expect no such file there. An option that needs a value takes the next token even if it looks
  // like an option, hence "--seed --verbose" complains about the value. Integers are digits alone
  // and must fit their field: 4294967296 is 2^32, one too many for 32 bits, and
  // 18446744073709551616 is 2^64. Zero is refused by value and not by spelling, so "00" fails too.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"/d", "/e"}, "Unexpected positional arg: /e"},
      {{"/d", "--seed"}, "Missing value for --seed"},
      {{"/d", "--seed", "--verbose"}, "Invalid value for --seed: --verbose"},
      {{"/d", "--frobnicate"}, "Unknown option: --frobnicate"},
      {{"--desktop-friendly", "/d"}, "Invalid boolean for --desktop-friendly: /d"},
      {{"/d", "--desktop-friendly", "-v"}, "Invalid boolean for --desktop-friendly: -v"},
      {{"/d", "--eval-save-to-disk", "TRUE"}, "Invalid boolean for --eval-save-to-disk: TRUE"},
      {{"/d", "--max-splats", "1e6"}, "Invalid value for --max-splats: 1e6"},
      {{"/d", "--max-splats", "-1"}, "Invalid value for --max-splats: -1"},
      {{"/d", "--max-splats", "+5"}, "Invalid value for --max-splats: +5"},
      {{"/d", "--max-splats", " 5"}, "Invalid value for --max-splats:  5"},
      {{"/d", "--max-splats", "5 "}, "Invalid value for --max-splats: 5 "},
      {{"/d", "--max-splats", ""}, "Invalid value for --max-splats: "},
      {{"/d", "--max-splats", "4294967296"}, "Invalid value for --max-splats: 4294967296"},
      {{"/d", "--seed", "18446744073709551616"}, "Invalid value for --seed: 18446744073709551616"},
      {{"/d", "--lr-mean", "1e-5 "}, "Invalid value for --lr-mean: 1e-5 "},
      {{"/d", "--lr-mean", "1e-5x"}, "Invalid value for --lr-mean: 1e-5x"},
      {{"/d", "--lr-mean", ""}, "Invalid value for --lr-mean: "},
      {{"/d", "--ssim-weight", "1e50"}, "Invalid value for --ssim-weight: 1e50"},
      {{"/d", "--render-mode", "fancy"}, "Invalid render mode: fancy"},
      {{"/d", "--alpha-mode", "Masked"}, "Invalid alpha mode: Masked"},
      {{"/d", "--background-color", "1,2"}, "Invalid --background-color, expected R,G,B"},
      {{"/d", "--background-color", "a,b,c"}, "Invalid --background-color, expected R,G,B"},
      // Non-finite numbers would poison the whole run.
      {{"/d", "--lr-mean", "nan"}, "Invalid value for --lr-mean: nan"},
      {{"/d", "--lr-scale", "inf"}, "Invalid value for --lr-scale: inf"},
      {{"/d", "--scale-decay", "-INFINITY"}, "Invalid value for --scale-decay: -INFINITY"},
      {{"/d", "--random-init-scene-scale", "NaN"}, "Invalid value for --random-init-scene-scale: NaN"},
      {{"/d", "--background-color", "1,inf,0"}, "Invalid --background-color, expected R,G,B"},
      // Degrees beyond 3 are not trained, and huge ones overflow the coefficient count.
      {{"/d", "--sh-degree", "4"}, "Invalid value for --sh-degree: 4"},
      {{"/d", "--sh-degree", "4294967295"}, "Invalid value for --sh-degree: 4294967295"},
      // These three divide by their value.
      {{"/d", "--eval-split-every", "0"}, "Invalid value for --eval-split-every: 0"},
      {{"/d", "--subsample-frames", "0"}, "Invalid value for --subsample-frames: 0"},
      {{"/d", "--subsample-points", "00"}, "Invalid value for --subsample-points: 00"},
      // An L1 weight below zero would reward error.
      {{"/d", "--ssim-weight", "1.0001"}, "Invalid value for --ssim-weight: 1.0001"},
      // The export name is joined to the export folder.
      {{"/d", "--export-name", "../x.ply"}, "Invalid value for --export-name: ../x.ply"},
      {{"/d", "--export-name", "sub/x.ply"}, "Invalid value for --export-name: sub/x.ply"},
      {{"/d", "--export-name", ".."}, "Invalid value for --export-name: .."},
      {{"/d", "--export-name", "."}, "Invalid value for --export-name: ."},
      {{"/d", "--export-name", ""}, "Invalid value for --export-name: "},
  };
  for (const auto& c : cases) {
    std::string joined;
    // Brackets make empty arguments and stray blanks visible in a failure, as in "[--max-splats][5
    // ]".
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(parseError(c.args), c.message) << joined;
  }
}

// The accepted side of the limits in the error table. 4294967295 and 18446744073709551615 are the
// largest 32-bit and 64-bit values.
TEST(ParseCommandLine, AcceptedValues) {
  EXPECT_EQ(parse({"/d", "--max-splats", "007"}).train.maxSplats, 7u);
  EXPECT_EQ(parse({"/d", "--max-splats", "4294967295"}).train.maxSplats, 4294967295u);
  EXPECT_EQ(parse({"/d", "--seed", "18446744073709551615"}).process.seed, 18446744073709551615ull);
  EXPECT_EQ(parse({"/d", "--lr-mean", "1e-5"}).train.lrMean, 1e-5);
  // Floating-point values may have a leading blank, unlike integers, but a trailing one is refused
  // for both.
  EXPECT_EQ(parse({"/d", "--lr-mean", " 1e-5"}).train.lrMean, 1e-5);
  // Hexadecimal floats are accepted: 0x1p-4 is 1 * 2^-4 = 0.0625.
  EXPECT_EQ(parse({"/d", "--lr-mean", "0x1p-4"}).train.lrMean, 0.0625);
  EXPECT_EQ(parse({"/d", "--ssim-weight", "1"}).train.ssimWeight, 1.0f);
  // The weight is bounded above but not at zero: 1 passes, 1.0001 fails, and -0.5 passes.
  EXPECT_EQ(parse({"/d", "--ssim-weight", "-0.5"}).train.ssimWeight, -0.5f);
  EXPECT_EQ(parse({"/d", "--sh-degree", "0"}).model.shDegree, 0u);
  EXPECT_EQ(parse({"/d", "--eval-every", "0"}).process.evalEvery, 0u);
  // An explicit 0 is stored as 0 and does not turn back into "not set".
  EXPECT_EQ(*parse({"/d", "--max-frames", "0"}).load.maxFrames, 0u);
  EXPECT_EQ(*parse({"/d", "--eval-split-every", "8"}).load.evalSplitEvery, 8u);
  EXPECT_EQ(*parse({"/d", "--render-mode", "mip"}).train.renderMode, RenderMode::mip);
  EXPECT_EQ(*parse({"/d", "--alpha-mode", "transparent"}).load.alphaMode, AlphaMode::transparent);
  EXPECT_EQ(*parse({"/d", "--control-file", "/tmp/c"}).process.controlFile, fs::path("/tmp/c"));
  EXPECT_EQ(*parse({"/d", "--random-init-scene-scale", "2.5"}).train.randomInitSceneScale, 2.5f);
}

// A boolean stands alone at the end or before a token starting with "--"; otherwise it takes the
// next token as its value. That is why "--desktop-friendly /d" and "--desktop-friendly -v" are
// errors in the table above, and why a dataset path has to come before a bare boolean. The words
// are case-sensitive, so "TRUE" is refused.
TEST(ParseCommandLine, BooleansWithOptionalValue) {
  EXPECT_TRUE(parse({"/d", "--desktop-friendly"}).process.desktopFriendly);
  EXPECT_TRUE(parse({"/d", "--desktop-friendly", "--verbose"}).process.desktopFriendly);
  const struct {
    const char* value;
    bool expected;
  } cases[] = {{"true", true}, {"1", true}, {"yes", true}, {"false", false}, {"0", false}, {"no", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse({"/d", "--align-to-first-camera", c.value}).process.alignToFirstCamera, c.expected) << c.value;
  }
  // A later occurrence overrides; a flag once set stays set.
  EXPECT_FALSE(parse({"/d", "--reduce-second-moment", "--reduce-second-moment", "no"}).train.reduceSecondMoment);
  EXPECT_TRUE(parse({"/d", "-v", "--verbose"}).verbose);
}

TEST(ParseCommandLine, BackgroundColor) {
  for (const char* grey : {"0.5,0.5,0.5", "0.5 0.5 0.5"}) {
    const auto o = parse({"/d", "--background-color", grey});
    EXPECT_EQ(o.train.backgroundColor[0], 0.5f);
    EXPECT_EQ(o.train.backgroundColor[1], 0.5f);
    EXPECT_EQ(o.train.backgroundColor[2], 0.5f);
  }
  // Values past the third are ignored, while fewer than three are an error. Components are not
  // limited to 0..1.
  const auto o = parse({"/d", "--background-color", "1,2,3,4"});
  EXPECT_EQ(o.train.backgroundColor[0], 1.0f);
  EXPECT_EQ(o.train.backgroundColor[1], 2.0f);
  EXPECT_EQ(o.train.backgroundColor[2], 3.0f);
}

// Both orders are needed: if one spelling had a fixed priority over the other, a single order
// could still pass.
TEST(ParseCommandLine, LrOpacitySynonymLaterWins) {
  EXPECT_EQ(parse({"/d", "--lr-opac", "0.1", "--lr-opacity", "0.2"}).train.lrOpacity, 0.2);
  EXPECT_EQ(parse({"/d", "--lr-opacity", "0.2", "--lr-opac", "0.1"}).train.lrOpacity, 0.1);
}

// The same path given twice is accepted, while a second, different one is an error. An unknown
// word with a single dash counts as a path, not as an option.
TEST(ParseCommandLine, RepeatedDatasetPath) {
  EXPECT_EQ(parse({"/data/garden", "/data/garden"}).datasetPath, "/data/garden");
  EXPECT_EQ(parse({"-dataset"}).datasetPath, "-dataset");
}

// A path ending in a separator has an empty last component, which would leave no dataset name to
// fill into {dataset}. The default "./{dataset}_exports/" therefore resolves beside the dataset
// folder, to garden_exports/. The root "/" is kept, since dropping its separator would leave
// nothing.
TEST(ParseCommandLine, TrailingSeparatorIsDropped) {
  TempDir dir;
  fs::create_directories(dir.path / "garden");
  const std::string given = (dir.path / "garden").string() + "//";
  const ProgramOptions o = parse({given, given});
  EXPECT_EQ(o.datasetPath, dir.path / "garden");
  EXPECT_EQ(datasetNameFromSource(o.datasetPath), "garden");
  EXPECT_EQ(resolveExportPath(o), dir.path / "garden_exports/");
  EXPECT_EQ(parse({"/"}).datasetPath, "/");
}

// Quotes group characters without ending a token, so pre"quoted run"post is one argument. Empty
// quotes produce no token, which means an args.txt cannot pass an empty value. A backslash takes
// the next character literally, also inside double quotes, and is dropped at the end of the text.
// An unclosed quote runs to the end instead of failing, and # has no special meaning.
TEST(SplitArgsString, Table) {
  const struct {
    std::string text;
    std::vector<std::string> tokens;
  } cases[] = {
      {"", {}},
      {"  --seed\t7\n\r--verbose  ", {"--seed", "7", "--verbose"}},
      {"\"a b\" 'c d'", {"a b", "c d"}},
      {"pre\"quoted run\"post", {"prequoted runpost"}},
      {"\"\" ''", {}},
      {"\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},
      {"a\\ b", {"a b"}},
      {"\"a\\\"b\"", {"a\"b"}},
      {"trailing\\", {"trailing"}},
      {"\"unclosed quote", {"unclosed quote"}},
      {"# not a comment", {"#", "not", "a", "comment"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitArgsString(c.text), c.tokens) << c.text;
}

TEST(ArgsTxt, PrecedenceAndLookup) {
  TempDir dir;
  dir.write("garden/args.txt", "--total-train-iters\n500\n--seed 7\n");
  const fs::path folder = dir.path / "garden";
  // The file's 500 beats the default of 30000, while the command line's seed 9 beats the file's 7.
  auto o = parse({folder.string(), "--seed", "9"});
  EXPECT_EQ(o.train.totalTrainIters, 500u);
  EXPECT_EQ(o.process.seed, 9u);

  // Beside a file dataset, and in the parent of a path that does not exist.
  dir.write("garden/transforms.json", "{}");
  EXPECT_EQ(parse({(folder / "transforms.json").string()}).train.totalTrainIters, 500u);
  EXPECT_EQ(parse({(folder / "missing").string()}).train.totalTrainIters, 500u);
}

TEST(ArgsTxt, ErrorsAndHelp) {
  TempDir dir;
  dir.write("a/args.txt", "--seed 3 stray");
  // The dataset path can come only from the command line, so a bare word in the file is an error
  // with its own wording. Bad values, as in the last case, read the same from either source.
  EXPECT_EQ(parseError({(dir.path / "a").string()}), "Unexpected positional arg in args.txt: stray");
  dir.write("b/args.txt", "--help");
  EXPECT_TRUE(parse({(dir.path / "b").string()}).help);
  dir.write("c/args.txt", "--seed x");
  EXPECT_EQ(parseError({(dir.path / "c").string()}), "Invalid value for --seed: x");
}

TEST(ArgsTxt, OnlyARegularFileOfSensibleSize) {
  TempDir dir;
  fs::create_directories(dir.path / "fifo");
  // Opening a fifo for reading blocks until a writer appears, so the file type has to be checked
  // before the open; otherwise this test would hang.
  ASSERT_EQ(::mkfifo((dir.path / "fifo/args.txt").c_str(), 0600), 0);
  EXPECT_EQ(parseError({(dir.path / "fifo").string()}), (dir.path / "fifo/args.txt").string() + " is not a regular file");
  // "--seed 3 " is 9 characters and 2 << 20 is 2097152, which gives the 2097161 bytes in the
  // message. The limit is 1 << 20.
  dir.write("big/args.txt", "--seed 3 " + std::string(2 << 20, ' '));
  EXPECT_EQ(parseError({(dir.path / "big").string()}),
            (dir.path / "big/args.txt").string() + " is 2097161 bytes, more than the 1048576 bytes an args.txt may hold");
  // A value from the file is shown cut, whatever its length.
  dir.write("long/args.txt", "--seed " + std::string(100000, '7') + "x");
  const std::string message = parseError({(dir.path / "long").string()});
  EXPECT_LT(message.size(), 300u);
  EXPECT_TRUE(message.starts_with("Invalid value for --seed: 777")) << message;
  EXPECT_TRUE(message.ends_with("77x")) << message;
}

// An args.txt travels with the dataset, so it may not choose where files outside the dataset's
// surroundings are written. The control file is refused outright, and the export path must be
// relative and free of "..": out/../../x would climb above its starting folder. The export name
// follows the same rule as on the command line, hence its message does not mention args.txt.
TEST(ArgsTxt, CannotRedirectWrites) {
  TempDir dir;
  const struct {
    const char* args;
    const char* message;
  } refused[] = {
      {"--control-file /tmp/ctl", "Option not allowed in args.txt: --control-file"},
      {"--export-path /etc/out",
       "Invalid value for --export-path in args.txt (a relative path without \"..\" is required): /etc/out"},
      {"--export-path out/../../x",
       "Invalid value for --export-path in args.txt (a relative path without \"..\" is required): out/../../x"},
      {"--export-name ../evil.ply", "Invalid value for --export-name: ../evil.ply"},
  };
  int n = 0;
  for (const auto& c : refused) {
    const fs::path folder = dir.path / ("d" + std::to_string(n++));
    dir.write(folder.filename() / "args.txt", c.args);
    EXPECT_EQ(parseError({folder.string()}), c.message) << c.args;
  }
  // A relative export folder stays allowed, and the command line may still set everything.
  dir.write("ok/args.txt", "--export-path runs/{dataset} --export-name snap_{iter}.ply");
  const auto o = parse({(dir.path / "ok").string(), "--control-file", "/tmp/ctl"});
  EXPECT_EQ(o.process.exportPath, "runs/{dataset}");
  EXPECT_EQ(o.process.exportName, "snap_{iter}.ply");
  // With dataset "ok", runs/{dataset} becomes runs/ok, taken relative to the folder that holds the
  // dataset and not to the working directory.
  EXPECT_EQ(resolveExportPath(o), dir.path / "runs/ok");
}

}  // namespace
}  // namespace orvane
