#include "orvane/cli/options.h"

#include <locale.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>

namespace orvane {
namespace fs = std::filesystem;

namespace {

// --- usage text -----------------------------------------------------------------------------

struct UsageLine {
  const char* syntax;
  const char* help;  // empty: no help text
};

struct UsageGroup {
  const char* heading;
  std::vector<UsageLine> lines;
};

const std::vector<UsageGroup>& usageGroups() {
  static const std::vector<UsageGroup> groups = {
      {"Dataset options:",
       {{"--max-frames N", ""},
        {"--max-resolution N", "default 1920"},
        {"--eval-split-every N", ""},
        {"--subsample-frames N", ""},
        {"--subsample-points N", ""},
        {"--alpha-mode masked|transparent", ""}}},
      {"Training options:",
       {{"--total-train-iters N", "default 30000"},
        {"--max-splats N", "default 10000000"},
        // The parser's default is 100; the text says what it does.
        {"--refine-every N", "default 100"},
        {"--sh-degree N", "default 3"},
        {"--seed N", "default 42"},
        {"--render-mode default|mip", ""},
        {"--lr-mean F", ""},
        {"--lr-mean-end F", ""},
        {"--mean-noise-weight F", "default 50.0"},
        {"--lr-coeffs-dc F", ""},
        {"--lr-coeffs-sh-scale F", "default 10.0"},
        {"--lr-opac F", ""},
        {"--lr-scale F", ""},
        {"--lr-scale-end F", ""},
        {"--lr-rotation F", ""},
        {"--ssim-weight F", "default 0.2"},
        {"--scale-decay F", "default 0.002"},
        {"--aux-loss-time F", "default 0.8"},
        {"--match-alpha-weight F", "default 0.1"},
        {"--background-color R,G,B", ""},
        {"--background-noise-strength F", ""},
        {"--metal-yield-ms N", "sleep after Metal command buffers; default 0"},
        {"--reduce-second-moment [true|false]", ""},
        {"--random-init-scene-scale F", ""}}},
      {"Process options:",
       {{"--start-iter N", ""},
        {"--eval-every N", "default 1000"},
        {"--eval-save-to-disk [true|false]", ""},
        {"--export-every N", "default 5000"},
        {"--export-path PATH", "default ./{dataset}_exports/"},
        {"--export-name NAME", "default export_{iter}.ply"},
        {"--control-file PATH", "optional live control file"},
        {"--desktop-friendly [true|false]", "lower priority and yield between Metal work"},
        {"--align-to-first-camera [true|false]", "export splats in first training camera coordinates"},
        {"--allow-cpu-fallback", "run approximate CPU path if Metal is unavailable"}}},
      {"LOD options:",
       {{"--lod-levels N", "default 0"},
        {"--lod-refine-steps N", "default 5000"},
        {"--lod-decimation-keep N", "default 50"},
        {"--lod-image-scale N", "default 50"}}},
      {"Refine options:",
       {{"--growth-grad-threshold F", "default 0.0025"},
        {"--growth-select-fraction F", "default 0.25"},
        {"--growth-stop-iter N", "default 15000"},
        {"--split-at-screen-size F", "default 0.25"},
        {"--low-opacity-relocate-threshold F", "default 0.1"}}},
  };
  return groups;
}

// --- reading values -------------------------------------------------------------------------

[[noreturn]] void invalidValue(const std::string& option, const std::string& value) {
  throw OptionError("Invalid value for " + option + ": " + value);
}

// strtod follows the process locale; the trainer never changes it, but the parse must not depend
// on that, so it uses an explicit "C" locale.
locale_t cLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

template <typename T>
T parseUnsigned(const std::string& value, const std::string& option) {
  if (value.empty()) invalidValue(option, value);
  T result = 0;
  for (char c : value) {
    if (c < '0' || c > '9') invalidValue(option, value);
    const T digit = static_cast<T>(c - '0');
    if (result > (std::numeric_limits<T>::max() - digit) / 10) invalidValue(option, value);
    result = static_cast<T>(result * 10 + digit);
  }
  return result;
}

template <typename T>
T parseFloating(const std::string& value, const std::string& option) {
  const char* begin = value.c_str();
  char* end = nullptr;
  errno = 0;
  T result;
  if constexpr (std::is_same_v<T, float>) {
    result = strtof_l(begin, &end, cLocale());
  } else {
    result = strtod_l(begin, &end, cLocale());
  }
  // Non-finite values would poison every later computation of the run.
  if (end == begin || *end != '\0' || errno == ERANGE || !std::isfinite(result)) {
    invalidValue(option, value);
  }
  return result;
}

bool parseBool(const std::string& value, const std::string& option) {
  if (value == "true" || value == "1" || value == "yes") return true;
  if (value == "false" || value == "0" || value == "no") return false;
  throw OptionError("Invalid boolean for " + option + ": " + value);
}

AlphaMode parseAlphaMode(const std::string& value) {
  if (value == "masked") return AlphaMode::masked;
  if (value == "transparent") return AlphaMode::transparent;
  throw OptionError("Invalid alpha mode: " + value);
}

RenderMode parseRenderMode(const std::string& value) {
  if (value == "default") return RenderMode::defaultMode;
  if (value == "mip") return RenderMode::mip;
  throw OptionError("Invalid render mode: " + value);
}

void parseBackgroundColor(const std::string& value, float (&rgb)[3]) {
  std::string spaced = value;
  for (char& c : spaced) {
    if (c == ',') c = ' ';
  }
  std::istringstream in(spaced);
  in.imbue(std::locale::classic());
  float r, g, b;
  if (!(in >> r >> g >> b) || !std::isfinite(r) || !std::isfinite(g) || !std::isfinite(b)) {
    throw OptionError("Invalid --background-color, expected R,G,B");
  }
  rgb[0] = r, rgb[1] = g, rgb[2] = b;
}

// The export name is joined to the export folder: it must stay a plain file name.
void checkExportName(const std::string& value) {
  if (value.empty() || value == "." || value == ".." || value.find('/') != std::string::npos) {
    invalidValue("--export-name", value);
  }
}

// --- the option table -----------------------------------------------------------------------

enum class Kind { flag, optionalBool, value };

struct ParseContext {
  ProgramOptions& options;
  bool fromArgsTxt;
};

using Apply = std::function<void(ParseContext&, const std::string& option, const std::string& value)>;

struct OptionSpec {
  Kind kind;
  Apply apply;  // for flags the value is empty
};

template <typename Field>
OptionSpec u32Option(Field field) {
  return {Kind::value, [field](ParseContext& c, const std::string& o, const std::string& v) {
            field(c.options) = parseUnsigned<uint32_t>(v, o);
          }};
}

// An optional count that divides: 0 has no meaning there.
template <typename T, typename Field>
OptionSpec nonZeroOptional(Field field) {
  return {Kind::value, [field](ParseContext& c, const std::string& o, const std::string& v) {
            const T n = parseUnsigned<T>(v, o);
            if (n == 0) invalidValue(o, v);
            field(c.options) = n;
          }};
}

template <typename T, typename Field>
OptionSpec floatOption(Field field) {
  return {Kind::value, [field](ParseContext& c, const std::string& o, const std::string& v) {
            field(c.options) = parseFloating<T>(v, o);
          }};
}

template <typename Field>
OptionSpec boolOption(Field field) {
  return {Kind::optionalBool, [field](ParseContext& c, const std::string& o, const std::string& v) {
            field(c.options) = v.empty() ? true : parseBool(v, o);
          }};
}

template <typename Field>
OptionSpec flagOption(Field field) {
  return {Kind::flag, [field](ParseContext& c, const std::string&, const std::string&) { field(c.options) = true; }};
}

#define FIELD(expr) [](ProgramOptions& p) -> auto& { return p.expr; }

const std::map<std::string, OptionSpec>& optionTable() {
  static const std::map<std::string, OptionSpec> table = [] {
    std::map<std::string, OptionSpec> t;
    t["-h"] = t["--help"] = flagOption(FIELD(help));
    t["-v"] = t["--verbose"] = flagOption(FIELD(verbose));
    t["--allow-cpu-fallback"] = flagOption(FIELD(allowCpuFallback));

    t["--reduce-second-moment"] = boolOption(FIELD(train.reduceSecondMoment));
    t["--eval-save-to-disk"] = boolOption(FIELD(process.evalSaveToDisk));
    t["--desktop-friendly"] = boolOption(FIELD(process.desktopFriendly));
    t["--align-to-first-camera"] = boolOption(FIELD(process.alignToFirstCamera));

    t["--total-train-iters"] = u32Option(FIELD(train.totalTrainIters));
    t["--max-splats"] = u32Option(FIELD(train.maxSplats));
    t["--refine-every"] = u32Option(FIELD(train.refineEvery));
    t["--growth-stop-iter"] = u32Option(FIELD(train.growthStopIter));
    t["--metal-yield-ms"] = u32Option(FIELD(train.metalYieldMs));
    t["--lod-levels"] = u32Option(FIELD(train.lodLevels));
    t["--lod-refine-steps"] = u32Option(FIELD(train.lodRefineSteps));
    t["--lod-decimation-keep"] = u32Option(FIELD(train.lodDecimationKeep));
    t["--lod-image-scale"] = u32Option(FIELD(train.lodImageScale));
    t["--max-resolution"] = u32Option(FIELD(load.maxResolution));
    t["--start-iter"] = u32Option(FIELD(process.startIter));
    t["--eval-every"] = u32Option(FIELD(process.evalEvery));
    t["--export-every"] = u32Option(FIELD(process.exportEvery));
    // Degrees above 3 have no kernels, and (d+1)^2 overflows for huge values.
    t["--sh-degree"] = {Kind::value, [](ParseContext& c, const std::string& o, const std::string& v) {
                          const uint32_t d = parseUnsigned<uint32_t>(v, o);
                          if (d > 3) invalidValue(o, v);
                          c.options.model.shDegree = d;
                        }};
    t["--subsample-frames"] = nonZeroOptional<uint32_t>(FIELD(load.subsampleFrames));
    t["--subsample-points"] = nonZeroOptional<uint32_t>(FIELD(load.subsamplePoints));
    t["--eval-split-every"] = nonZeroOptional<uint64_t>(FIELD(load.evalSplitEvery));
    t["--max-frames"] = {Kind::value, [](ParseContext& c, const std::string& o, const std::string& v) {
                           c.options.load.maxFrames = parseUnsigned<uint64_t>(v, o);
                         }};
    t["--seed"] = {Kind::value, [](ParseContext& c, const std::string& o, const std::string& v) {
                     c.options.process.seed = parseUnsigned<uint64_t>(v, o);
                   }};

    t["--lr-mean"] = floatOption<double>(FIELD(train.lrMean));
    t["--lr-mean-end"] = floatOption<double>(FIELD(train.lrMeanEnd));
    t["--lr-coeffs-dc"] = floatOption<double>(FIELD(train.lrCoeffsDc));
    t["--lr-opac"] = t["--lr-opacity"] = floatOption<double>(FIELD(train.lrOpacity));
    t["--lr-scale"] = floatOption<double>(FIELD(train.lrScale));
    t["--lr-scale-end"] = floatOption<double>(FIELD(train.lrScaleEnd));
    t["--lr-rotation"] = floatOption<double>(FIELD(train.lrRotation));

    t["--mean-noise-weight"] = floatOption<float>(FIELD(train.meanNoiseWeight));
    t["--lr-coeffs-sh-scale"] = floatOption<float>(FIELD(train.lrCoeffsShScale));
    t["--growth-grad-threshold"] = floatOption<float>(FIELD(train.growthGradThreshold));
    t["--growth-select-fraction"] = floatOption<float>(FIELD(train.growthSelectFraction));
    t["--split-at-screen-size"] = floatOption<float>(FIELD(train.splitAtScreenSize));
    t["--low-opacity-relocate-threshold"] = floatOption<float>(FIELD(train.lowOpacityRelocateThreshold));
    // Above 1 the L1 weight (1 - w) turns negative and the loss rewards error.
    t["--ssim-weight"] = {Kind::value, [](ParseContext& c, const std::string& o, const std::string& v) {
                            const float w = parseFloating<float>(v, o);
                            if (w > 1.0f) invalidValue(o, v);
                            c.options.train.ssimWeight = w;
                          }};
    t["--scale-decay"] = floatOption<float>(FIELD(train.scaleDecay));
    t["--aux-loss-time"] = floatOption<float>(FIELD(train.auxLossTime));
    t["--match-alpha-weight"] = floatOption<float>(FIELD(train.matchAlphaWeight));
    t["--background-noise-strength"] = floatOption<float>(FIELD(train.backgroundNoiseStrength));
    t["--random-init-scene-scale"] = {Kind::value, [](ParseContext& c, const std::string& o, const std::string& v) {
                                        c.options.train.randomInitSceneScale = parseFloating<float>(v, o);
                                      }};

    t["--render-mode"] = {Kind::value, [](ParseContext& c, const std::string&, const std::string& v) {
                            c.options.train.renderMode = parseRenderMode(v);
                          }};
    t["--alpha-mode"] = {Kind::value, [](ParseContext& c, const std::string&, const std::string& v) {
                           c.options.load.alphaMode = parseAlphaMode(v);
                         }};
    t["--background-color"] = {Kind::value, [](ParseContext& c, const std::string&, const std::string& v) {
                                 parseBackgroundColor(v, c.options.train.backgroundColor);
                               }};

    // args.txt travels with a dataset, which may come from anyone: it may shape the training but
    // not send the trainer's writes elsewhere, and the control channel belongs to the caller.
    t["--export-path"] = {Kind::value, [](ParseContext& c, const std::string& o, const std::string& v) {
                            if (c.fromArgsTxt) {
                              const fs::path p(v);
                              bool climbs = false;
                              for (const auto& element : p) climbs = climbs || element == "..";
                              if (p.has_root_path() || climbs) {
                                throw OptionError("Invalid value for " + o + " in args.txt (a relative path without \"..\" is required): " + v);
                              }
                            }
                            c.options.process.exportPath = v;
                          }};
    t["--export-name"] = {Kind::value, [](ParseContext& c, const std::string&, const std::string& v) {
                            checkExportName(v);
                            c.options.process.exportName = v;
                          }};
    t["--control-file"] = {Kind::value, [](ParseContext& c, const std::string& o, const std::string& v) {
                             if (c.fromArgsTxt) throw OptionError("Option not allowed in args.txt: " + o);
                             c.options.process.controlFile = fs::path(v);
                           }};
    return t;
  }();
  return table;
}

#undef FIELD

const std::string& requireValue(const std::vector<std::string>& args, size_t& index, const std::string& option) {
  if (index + 1 >= args.size()) throw OptionError("Missing value for " + option);
  return args[++index];
}

bool nextLooksLikeValue(const std::vector<std::string>& args, size_t index) {
  return index + 1 < args.size() && args[index + 1].rfind("--", 0) != 0;
}

void applyArgs(ProgramOptions& options, const std::vector<std::string>& args, bool allowPositional) {
  ParseContext context{options, !allowPositional};
  const auto& table = optionTable();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (auto it = table.find(arg); it != table.end()) {
      const OptionSpec& spec = it->second;
      switch (spec.kind) {
        case Kind::flag:
          spec.apply(context, arg, "");
          break;
        case Kind::optionalBool:
          spec.apply(context, arg, nextLooksLikeValue(args, i) ? args[++i] : std::string());
          break;
        case Kind::value:
          spec.apply(context, arg, requireValue(args, i, arg));
          break;
      }
      continue;
    }
    if (arg.rfind("--", 0) == 0) throw OptionError("Unknown option: " + arg);
    if (!allowPositional) throw OptionError("Unexpected positional arg in args.txt: " + arg);
    if (options.datasetPath.empty()) {
      options.datasetPath = arg;
    } else if (fs::path(arg) != options.datasetPath) {
      throw OptionError("Unexpected positional arg: " + arg);
    }
  }
}

// "/data/garden/" names the folder garden: without the trailing separator the dataset name and the
// default export folder come out right.
fs::path withoutTrailingSeparators(const fs::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string replaceAll(std::string text, const std::string& token, const std::string& replacement) {
  for (size_t pos = text.find(token); pos != std::string::npos; pos = text.find(token, pos + replacement.size())) {
    text.replace(pos, token.size(), replacement);
  }
  return text;
}

}  // namespace

std::string usage() {
  std::string text = "orvane: lean Metal trainer for Gaussian splat scenes\n\nUsage:\n  orvane PATH [options]\n";
  const auto& groups = usageGroups();
  for (size_t g = 0; g < groups.size(); ++g) {
    text += "\n";
    text += groups[g].heading;
    text += "\n";
    for (const auto& line : groups[g].lines) {
      std::string row = std::string("  ") + line.syntax;
      if (*line.help) {
        std::string syntax = line.syntax;
        if (syntax.size() < 31) syntax.resize(31, ' ');
        row = "  " + syntax + " " + line.help;
      }
      text += row + "\n";
    }
  }
  return text;
}

std::vector<std::string> splitArgsString(const std::string& text) {
  std::vector<std::string> tokens;
  std::string token;
  bool escape = false;
  char quote = 0;
  for (char c : text) {
    if (escape) {
      token.push_back(c);
      escape = false;
    } else if (c == '\\') {
      escape = true;
    } else if (quote == 0) {
      if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
        if (!token.empty()) tokens.push_back(std::move(token));
        token.clear();
      } else {
        token.push_back(c);
      }
    } else if (c == quote) {
      quote = 0;
    } else {
      token.push_back(c);
    }
  }
  if (!token.empty()) tokens.push_back(std::move(token));
  return tokens;
}

void parseArgsInto(ProgramOptions& options, const std::vector<std::string>& args, bool allowPositional) {
  applyArgs(options, args, allowPositional);
}

void mergeArgsTxt(ProgramOptions& options) {
  if (options.datasetPath.empty()) return;
  const fs::path base = fs::is_directory(options.datasetPath) ? options.datasetPath : options.datasetPath.parent_path();
  std::ifstream in(base / "args.txt", std::ios::binary);
  if (!in) return;
  std::ostringstream content;
  content << in.rdbuf();
  parseArgsInto(options, splitArgsString(content.str()), false);
}

ProgramOptions parseCommandLine(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  ProgramOptions first;
  parseArgsInto(first, args, true);
  if (first.help) return first;
  if (first.datasetPath.empty()) throw OptionError("Missing dataset path.\n\n" + usage());

  ProgramOptions second;
  second.datasetPath = first.datasetPath;
  mergeArgsTxt(second);
  parseArgsInto(second, args, true);
  second.datasetPath = withoutTrailingSeparators(second.datasetPath);
  return second;
}

std::string datasetNameFromSource(const fs::path& path) {
  const fs::path named = fs::is_directory(path) ? path : path.parent_path();
  std::string name = named.filename().string();
  return name.empty() ? "dataset" : name;
}

fs::path resolveExportPath(const ProgramOptions& options) {
  fs::path folder = replaceAll(options.process.exportPath, "{dataset}", datasetNameFromSource(options.datasetPath));
  if (!folder.has_root_directory()) folder = options.datasetPath.parent_path() / folder;
  return folder.lexically_normal();
}

std::string formatExportName(const std::string& nameTemplate, uint32_t iter, uint32_t total) {
  const size_t width = std::to_string(total).size();
  std::string number = std::to_string(iter);
  if (number.size() < width) number.insert(0, width - number.size(), '0');
  return replaceAll(nameTemplate, "{iter}", number);
}

}  // namespace orvane
