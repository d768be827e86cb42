/*
 * Turns the settings of a run into two forms: the trainer's argument list and a JSON object that
 * can be read back. The argument list is one-way and adjusts some values, capping the splat count
 * and using at most three background colours, while the JSON form keeps the settings as they were
 * given. Decimal values in the arguments go through one formatter, so they look the same in every
 * locale. A new setting has to be added to the JSON writer and reader together, and to the
 * argument list if the trainer is to receive it.
 */
#include "app/trainer-runner/run_settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "app/records/record_json.h"
#include "orvane/protocol/option_names.h"

namespace nimbrel::trainer {

// Relies on std::to_chars, which without a precision writes the fewest digits that read back to
// the same double and ignores the locale.
std::string formatArgumentFloat(double value) {
  char buffer[64];
  // Zero is excluded because it would otherwise come out as "0e+00" and not "0.0". The bound is
  // strict: 0.0001 stays "0.0001", while 0.00002 becomes "2e-05".
  const bool tiny = value != 0 && std::isfinite(value) && std::fabs(value) < 1e-4;
  const auto format = tiny ? std::chars_format::scientific : std::chars_format::fixed;
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  std::string text(buffer, result.ptr);
  // Fixed form writes 50 as "50", so the decimal is added here to give "50.0". Exponent forms and
  // non-finite values such as "inf" must not get this ending.
  if (!tiny && std::isfinite(value) && text.find('.') == std::string::npos) text += ".0";
  return text;
}

// The dataset folder comes first without an option name, followed by name and value as separate
// entries. That makes 1 + 2 * 37 = 75 entries, and tests refer to some by index, so inserting an
// option shifts them.
std::vector<std::string> SplatConversionConfig::arguments(
    const std::filesystem::path& datasetFolder, const std::filesystem::path& exportFolder,
    const std::filesystem::path& controlFile) const {
  namespace option = orvane::option;
  std::vector<std::string> list{datasetFolder.string()};
  const auto add = [&list](const char* name, std::string value) {
    list.emplace_back(name);
    list.push_back(std::move(value));
  };
  const auto integer = [](std::int64_t value) { return std::to_string(value); };
  add(option::totalTrainIters, integer(totalIterations));
  add(option::evalEvery, integer(evalEvery));
  add(option::exportEvery, integer(exportEvery));
  add(option::maxResolution, integer(maxImageResolution));
  add(option::shDegree, integer(shDegree));
  // The cap is applied only to the argument; the stored setting keeps its value. A setting of 10
  // is passed as 50000 and 60000000 as 50000000.
  add(option::maxSplats, integer(std::clamp(maxSplats, minimumMaxSplats, maximumMaxSplats)));
  add(option::refineEvery, integer(refineEvery));
  add(option::lrMean, formatArgumentFloat(lrMean));
  add(option::lrMeanEnd, formatArgumentFloat(lrMeanEnd));
  add(option::meanNoiseWeight, formatArgumentFloat(meanNoiseWeight));
  add(option::lrCoeffsDc, formatArgumentFloat(lrCoeffsDC));
  add(option::lrCoeffsShScale, formatArgumentFloat(lrCoeffsSHScale));
  add(option::lrOpacity, formatArgumentFloat(lrOpacity));
  add(option::lrScale, formatArgumentFloat(lrScale));
  add(option::lrScaleEnd, formatArgumentFloat(lrScaleEnd));
  add(option::lrRotation, formatArgumentFloat(lrRotation));
  add(option::growthGradThreshold, formatArgumentFloat(growthGradThreshold));
  add(option::growthSelectFraction, formatArgumentFloat(growthSelectFraction));
  add(option::growthStopIter, integer(growthStopIteration));
  add(option::splitAtScreenSize, formatArgumentFloat(splitAtScreenSize));
  add(option::lowOpacityRelocateThreshold, formatArgumentFloat(lowOpacityRelocateThreshold));
  add(option::ssimWeight, formatArgumentFloat(ssimWeight));
  add(option::scaleDecay, formatArgumentFloat(scaleDecay));
  add(option::auxLossTime, formatArgumentFloat(auxLossTime));
  add(option::matchAlphaWeight, formatArgumentFloat(matchAlphaWeight));
  std::string background;
  // Entries past the third are ignored and fewer are passed as they are: {1, 0.5, 0.25, 9} gives
  // "1.0,0.5,0.25". With no colours the value is an empty string, which still takes its place in
  // the list.
  for (std::size_t i = 0; i < std::min<std::size_t>(3, backgroundColor.size()); ++i) {
    if (i > 0) background += ',';
    background += formatArgumentFloat(backgroundColor[i]);
  }
  add(option::backgroundColor, background);
  add(option::backgroundNoiseStrength, formatArgumentFloat(backgroundNoiseStrength));
  add(option::lodLevels, integer(lodLevels));
  add(option::lodRefineSteps, integer(lodRefineSteps));
  add(option::lodDecimationKeep, integer(lodDecimationKeep));
  add(option::lodImageScale, integer(lodImageScale));
  // Bypasses the integer helper, whose signed parameter would turn the seed 18446744073709551615
  // into "-1".
  add(option::seed, std::to_string(seed));
  // Paths are not quoted: each is an entry of its own, so a blank inside it does not split it.
  add(option::exportPath, exportFolder.string());
  add(option::exportName, exportName);
  add(option::controlFile, controlFile.string());
  add(option::desktopFriendly, "true");
  add(option::alignToFirstCamera, alignToFirstImage ? "true" : "false");
  // Passed only when set, and last, so the positions of the other entries do not depend on it.
  if (reduceSecondMoment) add(option::reduceSecondMoment, "true");
  return list;
}

// Also writes opacityDecay and lpipsLossWeight, which the argument list leaves out, so that a
// config read back compares equal to the one written.
nlohmann::json configToJson(const SplatConversionConfig& c) {
  return {
      {"totalIterations", c.totalIterations},
      {"evalEvery", c.evalEvery},
      {"exportEvery", c.exportEvery},
      {"maxImageResolution", c.maxImageResolution},
      {"shDegree", c.shDegree},
      {"maxSplats", c.maxSplats},
      {"refineEvery", c.refineEvery},
      {"lrMean", c.lrMean},
      {"lrMeanEnd", c.lrMeanEnd},
      {"meanNoiseWeight", c.meanNoiseWeight},
      {"lrCoeffsDC", c.lrCoeffsDC},
      {"lrCoeffsSHScale", c.lrCoeffsSHScale},
      {"lrOpacity", c.lrOpacity},
      {"lrScale", c.lrScale},
      {"lrScaleEnd", c.lrScaleEnd},
      {"lrRotation", c.lrRotation},
      {"growthGradThreshold", c.growthGradThreshold},
      {"growthSelectFraction", c.growthSelectFraction},
      {"growthStopIteration", c.growthStopIteration},
      {"splitAtScreenSize", c.splitAtScreenSize},
      {"lowOpacityRelocateThreshold", c.lowOpacityRelocateThreshold},
      {"ssimWeight", c.ssimWeight},
      {"opacityDecay", c.opacityDecay},
      {"scaleDecay", c.scaleDecay},
      {"auxLossTime", c.auxLossTime},
      {"matchAlphaWeight", c.matchAlphaWeight},
      {"lpipsLossWeight", c.lpipsLossWeight},
      {"backgroundColor", c.backgroundColor},
      {"backgroundNoiseStrength", c.backgroundNoiseStrength},
      {"lodLevels", c.lodLevels},
      {"lodRefineSteps", c.lodRefineSteps},
      {"lodDecimationKeep", c.lodDecimationKeep},
      {"lodImageScale", c.lodImageScale},
      {"reduceSecondMoment", c.reduceSecondMoment},
      {"seed", c.seed},
      {"exportName", c.exportName},
      {"alignToFirstImage", c.alignToFirstImage},
  };
}

// Fills a default config key by key. The defaults do not stand in for missing keys, and the splat
// cap is left to the argument list.
SplatConversionConfig configFromJson(const nlohmann::json& value) {
  const records::JsonObjectReader r(value, "SplatConversionConfig");
  SplatConversionConfig c;
  c.totalIterations = r.requiredInt("totalIterations");
  c.evalEvery = r.requiredInt("evalEvery");
  c.exportEvery = r.requiredInt("exportEvery");
  c.maxImageResolution = r.requiredInt("maxImageResolution");
  c.shDegree = r.requiredInt("shDegree");
  c.maxSplats = r.requiredInt("maxSplats");
  c.refineEvery = r.requiredInt("refineEvery");
  c.lrMean = r.requiredDouble("lrMean");
  c.lrMeanEnd = r.requiredDouble("lrMeanEnd");
  c.meanNoiseWeight = r.requiredDouble("meanNoiseWeight");
  c.lrCoeffsDC = r.requiredDouble("lrCoeffsDC");
  c.lrCoeffsSHScale = r.requiredDouble("lrCoeffsSHScale");
  c.lrOpacity = r.requiredDouble("lrOpacity");
  c.lrScale = r.requiredDouble("lrScale");
  c.lrScaleEnd = r.requiredDouble("lrScaleEnd");
  c.lrRotation = r.requiredDouble("lrRotation");
  c.growthGradThreshold = r.requiredDouble("growthGradThreshold");
  c.growthSelectFraction = r.requiredDouble("growthSelectFraction");
  c.growthStopIteration = r.requiredInt("growthStopIteration");
  c.splitAtScreenSize = r.requiredDouble("splitAtScreenSize");
  c.lowOpacityRelocateThreshold = r.requiredDouble("lowOpacityRelocateThreshold");
  c.ssimWeight = r.requiredDouble("ssimWeight");
  c.opacityDecay = r.requiredDouble("opacityDecay");
  c.scaleDecay = r.requiredDouble("scaleDecay");
  c.auxLossTime = r.requiredDouble("auxLossTime");
  c.matchAlphaWeight = r.requiredDouble("matchAlphaWeight");
  c.lpipsLossWeight = r.requiredDouble("lpipsLossWeight");
  if (!r.at("backgroundColor").is_array()) r.fail("backgroundColor", "expected an array");
  // The new config already holds three zeros. Without clearing, reading [0.1, 0.2] would give five
  // entries beginning with those zeros. The number of entries is not checked here.
  c.backgroundColor.clear();
  for (const auto& entry : r.at("backgroundColor")) {
    c.backgroundColor.push_back(records::jsonDouble(entry, "backgroundColor"));
  }
  c.backgroundNoiseStrength = r.requiredDouble("backgroundNoiseStrength");
  c.lodLevels = r.requiredInt("lodLevels");
  c.lodRefineSteps = r.requiredInt("lodRefineSteps");
  c.lodDecimationKeep = r.requiredInt("lodDecimationKeep");
  c.lodImageScale = r.requiredInt("lodImageScale");
  c.reduceSecondMoment = r.requiredBool("reduceSecondMoment");
  const auto seed = r.requiredInt("seed");
  // Must come before the cast, which would wrap -1 to 18446744073709551615.
  if (seed < 0) r.fail("seed", "must not be negative");
  c.seed = static_cast<std::uint64_t>(seed);
  c.exportName = r.requiredString("exportName");
  c.alignToFirstImage = r.requiredBool("alignToFirstImage");
  return c;
}

}  // namespace nimbrel::trainer
