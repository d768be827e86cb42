/*
 * Pins down the argument list and the JSON form of the run settings. Most list tests build the
 * arguments from a default or slightly changed config and look values up by option name; a few
 * fixed positions and the total size guard the order and the count. One test hands the list to the
 * trainer's own parser, which ties the texts to what the trainer understands. The rest cover
 * number formatting, the JSON round trip and the image size texts.
 */
#include "app/trainer-runner/run_settings.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "app/records/record_json.h"
#include "app/trainer-runner/comma_locale.h"
#include "orvane/cli/options.h"

namespace nimbrel::trainer {
namespace {

const std::filesystem::path dataset = "/ws/splats/0/orvane-input";
const std::filesystem::path runFolder = "/ws/splats/0";
const std::filesystem::path control = "/ws/splats/0/orvane-control.txt";

// Starts at 1 because entry 0 is the dataset folder, and stops one short of the end so that a
// value always follows. The marker for a missing option differs from an empty string, since an
// empty value is a valid result for the background colour.
std::string valueAfter(const std::vector<std::string>& list, const std::string& option) {
  for (std::size_t i = 1; i + 1 < list.size(); ++i) {
    if (list[i] == option) return list[i + 1];
  }
  return "<absent>";
}

TEST(ArgumentFloat, ShortestLocaleFreeForms) {
  // Holds both sides of the switch to exponent form: 0.0001 is still written plainly, 1.5e-05 is
  // not. Whole numbers, zero and a negative value check the added decimal.
  const struct {
    double value;
    const char* text;
  } cases[] = {{50.0, "50.0"}, {10.0, "10.0"},     {0.0, "0.0"},        {2e-05, "2e-05"},
               {2e-07, "2e-07"}, {0.002, "0.002"}, {0.0025, "0.0025"},  {0.25, "0.25"},
               {0.0001, "0.0001"}, {-1.5, "-1.5"}, {1.5e-05, "1.5e-05"}, {0.1, "0.1"}};
  for (const auto& c : cases) EXPECT_EQ(formatArgumentFloat(c.value), c.text) << c.text;
}

TEST(Arguments, DefaultRecordInOrder) {
  const auto list = SplatConversionConfig{}.arguments(dataset, runFolder, control);
  // An assertion that ends the test, because the indexes up to 74 below would run past a shorter
  // list.
  ASSERT_EQ(list.size(), 75u);
  EXPECT_EQ(list[0], dataset.string());
  EXPECT_EQ(list[1], "--total-train-iters");
  EXPECT_EQ(list[2], "30000");
  EXPECT_EQ(list[73], "--align-to-first-camera");
  EXPECT_EQ(list[74], "true");
  // The two options marked absent differ in kind: second-moment reduction is off by default, while
  // opacity decay is kept in the config but has no argument at all.
  const std::pair<const char*, const char*> expected[] = {
      {"--lr-mean", "2e-05"},          {"--lr-mean-end", "2e-07"},
      {"--mean-noise-weight", "50.0"}, {"--lr-coeffs-sh-scale", "10.0"},
      {"--seed", "42"},                {"--export-name", "model.ply"},
      {"--background-color", "0.0,0.0,0.0"}, {"--max-splats", "2000000"},
      {"--lr-opacity", "0.012"},       {"--desktop-friendly", "true"},
      {"--export-path", "/ws/splats/0"}, {"--control-file", control.c_str()},
      {"--reduce-second-moment", "<absent>"}, {"--opacity-decay", "<absent>"}};
  for (const auto& [option, value] : expected) EXPECT_EQ(valueAfter(list, option), value) << option;
}

TEST(Arguments, TableOfSettingChanges) {
  // Every row changes one setting of a default config and states the resulting size, so a change
  // that also adds or drops another option is noticed. The rows for the splat cap lie below, above
  // and exactly on its limits.
  const struct {
    const char* name;
    std::function<void(SplatConversionConfig&)> change;
    const char* option;
    const char* value;
    std::size_t size;
  } cases[] = {
      {"cap below", [](auto& c) { c.maxSplats = 10; }, "--max-splats", "50000", 75},
      {"cap above", [](auto& c) { c.maxSplats = 60000000; }, "--max-splats", "50000000", 75},
      {"cap at top", [](auto& c) { c.maxSplats = 50000000; }, "--max-splats", "50000000", 75},
      {"no alignment", [](auto& c) { c.alignToFirstImage = false; }, "--align-to-first-camera",
       "false", 75},
      {"second moment", [](auto& c) { c.reduceSecondMoment = true; }, "--reduce-second-moment",
       "true", 77},
      {"four colours", [](auto& c) { c.backgroundColor = {1, 0.5, 0.25, 9}; }, "--background-color",
       "1.0,0.5,0.25", 75},
      {"one colour", [](auto& c) { c.backgroundColor = {0.5}; }, "--background-color", "0.5", 75},
      {"no colour", [](auto& c) { c.backgroundColor = {}; }, "--background-color", "", 75},
      {"no size limit", [](auto& c) { c.maxImageResolution = 4294967295; }, "--max-resolution",
       "4294967295", 75},
      {"big seed", [](auto& c) { c.seed = 18446744073709551615ull; }, "--seed",
       "18446744073709551615", 75},
  };
  for (const auto& c : cases) {
    SplatConversionConfig config;
    c.change(config);
    const auto list = config.arguments(dataset, runFolder, control);
    EXPECT_EQ(list.size(), c.size) << c.name;
    EXPECT_EQ(valueAfter(list, c.option), c.value) << c.name;
  }
  SplatConversionConfig second;
  second.reduceSecondMoment = true;
  const auto list = second.arguments(dataset, runFolder, control);
  // The optional pair follows the 75 regular entries, so its name sits at index 75 and its value
  // at 76.
  EXPECT_EQ(list[75], "--reduce-second-moment");
}

TEST(Arguments, PathsWithSpacesAndNonAsciiLettersStayOneEntryEach) {
  // The folder has both a blank and an accented letter; neither may split the entry or be escaped
  // in it.
  const std::filesystem::path folder = "/home/me/Mes Scènes/splats/3";
  const auto list = SplatConversionConfig{}.arguments(folder / "orvane-input", folder,
                                                      folder / "orvane-control.txt");
  EXPECT_EQ(list[0], "/home/me/Mes Scènes/splats/3/orvane-input");
  EXPECT_EQ(valueAfter(list, "--export-path"), folder.string());
}

TEST(Arguments, FormsDoNotFollowACommaDecimalLocale) {
  // Set up before the list is built, so the formatting runs under it. A decimal comma would be
  // especially harmful in the background colour, where commas separate the components.
  testing::CommaDecimalLocale locale;
  // Skipped instead of passed when no such locale is available, as the checks would then prove
  // nothing.
  if (!locale.active()) GTEST_SKIP() << "no comma-decimal locale could be made";
  const auto list = SplatConversionConfig{}.arguments(dataset, runFolder, control);
  EXPECT_EQ(valueAfter(list, "--lr-coeffs-dc"), "0.002");
  EXPECT_EQ(valueAfter(list, "--mean-noise-weight"), "50.0");
  EXPECT_EQ(valueAfter(list, "--lr-mean"), "2e-05");
}

// The trainer's own option parser reads every argument the runner builds, so an option name or
// value form that drifts on either side fails here.
TEST(Arguments, TheTrainersOwnParserTakesTheWholeListWithTheValuesMeant) {
  // The values set here differ from the config's defaults, so an argument that always carried the
  // default would show up.
  SplatConversionConfig config;
  config.totalIterations = 1234;
  config.maxSplats = 75000;
  // The largest 32-bit unsigned value, compared below as one; a reading through a signed 32-bit
  // type would not hold it.
  config.maxImageResolution = 4294967295;
  config.lrMean = 1.5e-05;
  config.lrOpacity = 0.03;
  config.backgroundColor = {0.25, 0.5, 1.0};
  config.lodLevels = 2;
  config.seed = 7;
  // Gives the longest form of the list, 77 entries, so the parser meets the optional pair as well.
  config.reduceSecondMoment = true;
  config.exportName = "my model.ply";
  const std::filesystem::path folder = "/tmp/a b/splats/1";
  orvane::ProgramOptions options;
  orvane::parseArgsInto(options, config.arguments(folder / "orvane-input", folder,
                                                  folder / "orvane-control.txt"),
                        true);
  EXPECT_EQ(options.datasetPath, folder / "orvane-input");
  EXPECT_EQ(options.train.totalTrainIters, 1234u);
  EXPECT_EQ(options.train.maxSplats, 75000u);
  EXPECT_EQ(options.load.maxResolution, 4294967295u);
  // Exact comparison is fair because the shortest text reads back to the same double. The values
  // compared as float further down, such as 0.25 and 50, are exact in binary.
  EXPECT_EQ(options.train.lrMean, 1.5e-05);
  EXPECT_EQ(options.train.lrOpacity, 0.03);
  EXPECT_EQ(options.train.meanNoiseWeight, 50.0f);
  EXPECT_EQ(options.train.backgroundColor[0], 0.25f);
  EXPECT_EQ(options.train.backgroundColor[2], 1.0f);
  EXPECT_EQ(options.train.lodLevels, 2u);
  EXPECT_TRUE(options.train.reduceSecondMoment);
  // Not changed above, so this checks that an untouched default of the config reaches the trainer
  // too.
  EXPECT_EQ(options.model.shDegree, 3u);
  EXPECT_EQ(options.process.seed, 7u);
  EXPECT_EQ(options.process.evalEvery, 50000u);
  EXPECT_EQ(options.process.exportPath, folder.string());
  EXPECT_EQ(options.process.exportName, "my model.ply");
  EXPECT_EQ(options.process.controlFile, folder / "orvane-control.txt");
  EXPECT_TRUE(options.process.desktopFriendly);
  EXPECT_TRUE(options.process.alignToFirstCamera);
}

TEST(Config, JsonFormRoundTripsAndRequiresEveryKey) {
  SplatConversionConfig config;
  // Two colours instead of the default three, so a reader that appended to the defaults would fail
  // the equality.
  config.backgroundColor = {0.1, 0.2};
  config.seed = 9;
  const auto json = configToJson(config);
  // One key per setting; a setting added to the JSON form changes this count.
  EXPECT_EQ(json.size(), 37u);
  EXPECT_EQ(configFromJson(records::parseRecordText(records::encodeRecordText(json))), config);
  auto broken = json;
  // Required although the trainer never receives it: the stored form has to be complete.
  broken.erase("lpipsLossWeight");
  EXPECT_THROW(configFromJson(broken), records::RecordDecodeError);
}

TEST(ImageResolutionLimit, ExactRawTexts) {
  EXPECT_EQ(imageResolutionLimitFromText("1920"), OrvaneImageResolutionLimit::standard1920);
  EXPECT_EQ(imageResolutionLimitFromText("max"), OrvaneImageResolutionLimit::max);
  EXPECT_EQ(imageResolutionLimitFromText("MAX"), std::nullopt);
  EXPECT_EQ(imageResolutionLimitFromText("4k"), std::nullopt);
  for (auto limit : allImageResolutionLimits) {
    EXPECT_EQ(imageResolutionLimitFromText(imageResolutionLimitText(limit)), limit);
  }
}

}  // namespace
}  // namespace nimbrel::trainer
