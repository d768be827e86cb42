/*
 * Turns the command line and the dataset's args.txt into one ProgramOptions, and prints the usage
 * text. parseCommandLine reads the arguments twice: once to learn the dataset path, then again
 * over fresh options that args.txt has already filled, so the command line wins. Both sources go
 * through applyArgs, which looks each token up in optionTable and lets the entry found there check
 * and store the value. Bad input ends in an OptionError. The usage text has its own list, so an
 * option added to the table shows up there only when a line is added as well.
 */
#include "orvane/cli/options.h"

#include <locale.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>

#include "orvane/protocol/format.h"
#include "orvane/protocol/option_names.h"

namespace orvane {
namespace fs = std::filesystem;

namespace {

// An args.txt holds a line of options; this is far beyond any.
constexpr uint64_t kArgsTxtLimit = uint64_t{1} << 20;

// --- usage text -----------------------------------------------------------------------------

struct UsageLine {
  // usage() looks at the first character of argument and help to see whether they are empty, so
  // "none" has to be an empty string and not a null pointer.
  const char* option;
  const char* argument;  // empty: none
  const char* help;      // empty: no help text
};

struct UsageGroup {
  const char* heading;
  std::vector<UsageLine> lines;
};

// Groups and lines are printed in the order given here. The defaults are plain text, not read from
// ProgramOptions, so changing a default means changing its line too.
const std::vector<UsageGroup>& usageGroups() {
  static const std::vector<UsageGroup> groups = {
      {"Dataset options:",
       {{option::maxFrames, "N", ""},
        {option::maxResolution, "N", "default 1920"},
        {option::evalSplitEvery, "N", ""},
        {option::subsampleFrames, "N", ""},
        {option::subsamplePoints, "N", ""},
        {option::alphaMode, "masked|transparent", ""}}},
      {"Training options:",
       {{option::totalTrainIters, "N", "default 30000"},
        {option::maxSplats, "N", "default 10000000"},
        // The parser's default is 100; the text says what it does.
        {option::refineEvery, "N", "default 100"},
        {option::shDegree, "N", "default 3"},
        {option::seed, "N", "default 42"},
        {option::renderMode, "default|mip", ""},
        {option::lrMean, "F", ""},
        {option::lrMeanEnd, "F", ""},
        {option::meanNoiseWeight, "F", "default 50.0"},
        {option::lrCoeffsDc, "F", ""},
        {option::lrCoeffsShScale, "F", "default 10.0"},
        {option::lrOpac, "F", ""},
        {option::lrScale, "F", ""},
        {option::lrScaleEnd, "F", ""},
        {option::lrRotation, "F", ""},
        {option::ssimWeight, "F", "default 0.2"},
        {option::scaleDecay, "F", "default 0.002"},
        {option::auxLossTime, "F", "default 0.8"},
        {option::matchAlphaWeight, "F", "default 0.1"},
        {option::backgroundColor, "R,G,B", ""},
        {option::backgroundNoiseStrength, "F", ""},
        {option::gpuYieldMs, "N", "sleep after OpenCL commands; default 0"},
        {option::reduceSecondMoment, "[true|false]", ""},
        {option::randomInitSceneScale, "F", ""}}},
      {"Process options:",
       {{option::startIter, "N", ""},
        {option::evalEvery, "N", "default 1000"},
        {option::evalSaveToDisk, "[true|false]", ""},
        {option::exportEvery, "N", "default 5000"},
        {option::exportPath, "PATH", "default ./{dataset}_exports/"},
        {option::exportName, "NAME", "default export_{iter}.ply"},
        {option::controlFile, "PATH", "optional live control file"},
        {option::desktopFriendly, "[true|false]", "lower priority and yield between OpenCL work"},
        {option::alignToFirstCamera, "[true|false]", "export splats in first training camera coordinates"},
        {option::allowCpuFallback, "", "run approximate CPU path if no OpenCL device is available"}}},
      {"LOD options:",
       {{option::lodLevels, "N", "default 0"},
        {option::lodRefineSteps, "N", "default 5000"},
        {option::lodDecimationKeep, "N", "default 50"},
        {option::lodImageScale, "N", "default 50"}}},
      {"Refine options:",
       {{option::growthGradThreshold, "F", "default 0.0025"},
        {option::growthSelectFraction, "F", "default 0.25"},
        {option::growthStopIter, "N", "default 15000"},
        {option::splitAtScreenSize, "F", "default 0.25"},
        {option::lowOpacityRelocateThreshold, "F", "default 0.1"}}},
  };
  return groups;
}

// --- reading values -------------------------------------------------------------------------

[[noreturn]] void invalidValue(const std::string& option, const std::string& value) {
  throw OptionError("Invalid value for " + option + ": " + messageText(value));
}

// strtod follows the process locale; the trainer never changes it, but the parse must not depend
// on that, so it uses an explicit "C" locale.
locale_t cLocale() {
  // Created on the first call and kept for the life of the process, so parsing many values does
  // not allocate a locale each time.
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// Accepts decimal digits and nothing else: a sign, a space, a hex prefix or an empty string is
// refused, so "-1" cannot wrap round to a huge count.
template <typename T>
T parseUnsigned(const std::string& value, const std::string& option) {
  if (value.empty()) invalidValue(option, value);
  T result = 0;
  for (char c : value) {
    if (c < '0' || c > '9') invalidValue(option, value);
    const T digit = static_cast<T>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. For 32 bits,
    // after 429496729 a digit 5 passes, as (4294967295 - 5) / 10 is 429496729, and gives exactly
    // the maximum; a digit 6 makes the bound 429496728 and is refused.
    if (result > (std::numeric_limits<T>::max() - digit) / 10) invalidValue(option, value);
    result = static_cast<T>(result * 10 + digit);
  }
  return result;
}

// T selects the conversion as well as the result type, so the range check fits the field: "1e39"
// is too large for a float and is refused, while as a double it passes.
template <typename T>
T parseFloating(const std::string& value, const std::string& option) {
  const char* begin = value.c_str();
  char* end = nullptr;
  // The conversion sets errno on a range error but does not clear it on success, so an ERANGE left
  // by an earlier call would make a good value fail.
  errno = 0;
  T result;
  if constexpr (std::is_same_v<T, float>) {
    result = strtof_l(begin, &end, cLocale());
  } else {
    result = strtod_l(begin, &end, cLocale());
  }
  // Non-finite values would poison every later computation of the run.
  if (end == begin || *end != '\0' || errno == ERANGE || !std::isfinite(result)) {
    // An empty value leaves end at begin, and "0.5x" stops at the x instead of the terminator;
    // both arrive here, since a number must fill the whole value.
    invalidValue(option, value);
  }
  return result;
}

// The words are matched exactly, so "TRUE" is refused. An empty string is refused too, which is
// why boolOption deals with a missing value before calling this.
bool parseBool(const std::string& value, const std::string& option) {
  if (value == "true" || value == "1" || value == "yes") return true;
  if (value == "false" || value == "0" || value == "no") return false;
  throw OptionError("Invalid boolean for " + option + ": " + messageText(value));
}

// The accepted words are repeated as plain text in usageGroups, so a new mode has to be added in
// both places.
AlphaMode parseAlphaMode(const std::string& value) {
  if (value == "masked") return AlphaMode::masked;
  if (value == "transparent") return AlphaMode::transparent;
  throw OptionError("Invalid alpha mode: " + messageText(value));
}

RenderMode parseRenderMode(const std::string& value) {
  if (value == "default") return RenderMode::defaultMode;
  if (value == "mip") return RenderMode::mip;
  throw OptionError("Invalid render mode: " + messageText(value));
}

// Commas become spaces so that stream extraction can step over them: "0.1,0.2,0.3" is read as
// three numbers.
void parseBackgroundColor(const std::string& value, float (&rgb)[3]) {
  std::string spaced = value;
  for (char& c : spaced) {
    if (c == ',') c = ' ';
  }
  std::istringstream in(spaced);
  // Keeps the dot as the decimal point whatever the global C++ locale is, as cLocale does for the
  // other numbers.
  in.imbue(std::locale::classic());
  float r, g, b;
  if (!(in >> r >> g >> b) || !std::isfinite(r) || !std::isfinite(g) || !std::isfinite(b)) {
    throw OptionError("Invalid --background-color, expected R,G,B");
  }
  // Stored only once all three components have passed, so a refused colour leaves the previous one
  // whole.
  rgb[0] = r, rgb[1] = g, rgb[2] = b;
}

// The export name is joined to the export folder: it must stay a plain file name.
void checkExportName(const std::string& value) {
  // A slash is refused anywhere in the name, so "runs/a.ply" fails while "export_{iter}.ply"
  // passes.
  if (value.empty() || value == "." || value == ".." || value.find('/') != std::string::npos) {
    invalidValue(option::exportName, value);
  }
}

// --- the option table -----------------------------------------------------------------------

enum class Kind { flag, optionalBool, value };

// Handed to each Apply. It refers to the caller's options, so values are stored as they are read,
// and a later error does not undo the ones before it. fromArgsTxt lets an entry be stricter with
// the dataset's file than with the command line.
struct ParseContext {
  ProgramOptions& options;
  bool fromArgsTxt;
};

using Apply = std::function<void(ParseContext&, const std::string& option, const std::string& value)>;

struct OptionSpec {
  // Decides how many tokens applyArgs consumes: a flag takes none after itself, an optionalBool
  // takes the next one unless it starts with "--", and a value takes the next one whatever it
  // looks like.
  Kind kind;
  Apply apply;  // for flags the value is empty
};

// field is an accessor made by FIELD that returns a reference into the options, so one helper
// serves every 32-bit setting. Zero is accepted here; use nonZeroOptional where it must not be.
template <typename Field>
OptionSpec u32Option(Field field) {
  return {Kind::value, [field](ParseContext& c, const std::string& o, const std::string& v) {
            field(c.options) = parseUnsigned<uint32_t>(v, o);
          }};
}

// An optional count that divides: 0 has no meaning there.
template <typename T, typename Field>
OptionSpec nonZeroOptional(Field field) {
  // The check comes before the assignment, so a refused 0 leaves the field as it was.
  return {Kind::value, [field](ParseContext& c, const std::string& o, const std::string& v) {
            const T n = parseUnsigned<T>(v, o);
            if (n == 0) invalidValue(o, v);
            field(c.options) = n;
          }};
}

// T is named at each use because the accessor does not choose the parser: reading a double setting
// as float would lose digits and refuse values that the field could hold.
template <typename T, typename Field>
OptionSpec floatOption(Field field) {
  return {Kind::value, [field](ParseContext& c, const std::string& o, const std::string& v) {
            field(c.options) = parseFloating<T>(v, o);
          }};
}

template <typename Field>
OptionSpec boolOption(Field field) {
  // An empty value means that no value followed the option, and naming the option alone turns it
  // on.
  return {Kind::optionalBool, [field](ParseContext& c, const std::string& o, const std::string& v) {
            field(c.options) = v.empty() ? true : parseBool(v, o);
          }};
}

template <typename Field>
OptionSpec flagOption(Field field) {
  // A flag can only be switched on. One set in args.txt therefore stays on, whereas a boolOption
  // set there can be turned off with "false" on the command line.
  return {Kind::flag, [field](ParseContext& c, const std::string&, const std::string&) { field(c.options) = true; }};
}

// The auto& return type matters: the helpers assign through the result, so it must be the field
// itself and not a copy. A macro is used because a single member pointer cannot name a nested path
// such as train.maxSplats.
#define FIELD(expr) [](ProgramOptions& p) -> auto& { return p.expr; }

// Built on first use and then shared by every parse. The keys are whole tokens including their
// dashes, and there is no "name=value" form: "--background-color=1,0,0" matches no key and is
// reported as unknown.
const std::map<std::string, OptionSpec>& optionTable() {
  static const std::map<std::string, OptionSpec> table = [] {
    std::map<std::string, OptionSpec> t;
    // Both spellings get a copy of the same entry, so they behave alike and an error message names
    // the one that was typed.
    t[option::helpShort] = t[option::help] = flagOption(FIELD(help));
    t[option::verboseShort] = t[option::verbose] = flagOption(FIELD(verbose));
    t[option::allowCpuFallback] = flagOption(FIELD(allowCpuFallback));

    t[option::reduceSecondMoment] = boolOption(FIELD(train.reduceSecondMoment));
    t[option::evalSaveToDisk] = boolOption(FIELD(process.evalSaveToDisk));
    t[option::desktopFriendly] = boolOption(FIELD(process.desktopFriendly));
    t[option::alignToFirstCamera] = boolOption(FIELD(process.alignToFirstCamera));

    t[option::totalTrainIters] = u32Option(FIELD(train.totalTrainIters));
    t[option::maxSplats] = u32Option(FIELD(train.maxSplats));
    t[option::refineEvery] = u32Option(FIELD(train.refineEvery));
    t[option::growthStopIter] = u32Option(FIELD(train.growthStopIter));
    t[option::gpuYieldMs] = u32Option(FIELD(train.gpuYieldMs));
    t[option::lodLevels] = u32Option(FIELD(train.lodLevels));
    t[option::lodRefineSteps] = u32Option(FIELD(train.lodRefineSteps));
    t[option::lodDecimationKeep] = u32Option(FIELD(train.lodDecimationKeep));
    t[option::lodImageScale] = u32Option(FIELD(train.lodImageScale));
    t[option::maxResolution] = u32Option(FIELD(load.maxResolution));
    t[option::startIter] = u32Option(FIELD(process.startIter));
    t[option::evalEvery] = u32Option(FIELD(process.evalEvery));
    t[option::exportEvery] = u32Option(FIELD(process.exportEvery));
    // Degrees above 3 have no kernels, and (d+1)^2 overflows for huge values.
    t[option::shDegree] = {Kind::value, [](ParseContext& c, const std::string& o, const std::string& v) {
                          const uint32_t d = parseUnsigned<uint32_t>(v, o);
                          // As an example of the overflow, 65535 would give 65536 squared, which
                          // is 2^32 and wraps to 0 in 32 bits.
                          if (d > 3) invalidValue(o, v);
                          c.options.model.shDegree = d;
                        }};
    t[option::subsampleFrames] = nonZeroOptional<uint32_t>(FIELD(load.subsampleFrames));
    t[option::subsamplePoints] = nonZeroOptional<uint32_t>(FIELD(load.subsamplePoints));
    t[option::evalSplitEvery] = nonZeroOptional<uint64_t>(FIELD(load.evalSplitEvery));
    // Written out because u32Option would refuse anything above 4294967295, and nonZeroOptional
    // would refuse 0, which is accepted here.
    t[option::maxFrames] = {Kind::value, [](ParseContext& c, const std::string& o, const std::string& v) {
                           c.options.load.maxFrames = parseUnsigned<uint64_t>(v, o);
                         }};
    t[option::seed] = {Kind::value, [](ParseContext& c, const std::string& o, const std::string& v) {
                     c.options.process.seed = parseUnsigned<uint64_t>(v, o);
                   }};

    t[option::lrMean] = floatOption<double>(FIELD(train.lrMean));
    t[option::lrMeanEnd] = floatOption<double>(FIELD(train.lrMeanEnd));
    t[option::lrCoeffsDc] = floatOption<double>(FIELD(train.lrCoeffsDc));
    t[option::lrOpac] = t[option::lrOpacity] = floatOption<double>(FIELD(train.lrOpacity));
    t[option::lrScale] = floatOption<double>(FIELD(train.lrScale));
    t[option::lrScaleEnd] = floatOption<double>(FIELD(train.lrScaleEnd));
    t[option::lrRotation] = floatOption<double>(FIELD(train.lrRotation));

    t[option::meanNoiseWeight] = floatOption<float>(FIELD(train.meanNoiseWeight));
    t[option::lrCoeffsShScale] = floatOption<float>(FIELD(train.lrCoeffsShScale));
    t[option::growthGradThreshold] = floatOption<float>(FIELD(train.growthGradThreshold));
    t[option::growthSelectFraction] = floatOption<float>(FIELD(train.growthSelectFraction));
    t[option::splitAtScreenSize] = floatOption<float>(FIELD(train.splitAtScreenSize));
    t[option::lowOpacityRelocateThreshold] = floatOption<float>(FIELD(train.lowOpacityRelocateThreshold));
    // Above 1 the L1 weight (1 - w) turns negative and the loss rewards error.
    t[option::ssimWeight] = {Kind::value, [](ParseContext& c, const std::string& o, const std::string& v) {
                            const float w = parseFloating<float>(v, o);
                            // A weight of 0.2 leaves 0.8 for L1, and exactly 1 leaves 0, which is
                            // still allowed.
                            if (w > 1.0f) invalidValue(o, v);
                            c.options.train.ssimWeight = w;
                          }};
    t[option::scaleDecay] = floatOption<float>(FIELD(train.scaleDecay));
    t[option::auxLossTime] = floatOption<float>(FIELD(train.auxLossTime));
    t[option::matchAlphaWeight] = floatOption<float>(FIELD(train.matchAlphaWeight));
    t[option::backgroundNoiseStrength] = floatOption<float>(FIELD(train.backgroundNoiseStrength));
    t[option::randomInitSceneScale] = {Kind::value, [](ParseContext& c, const std::string& o, const std::string& v) {
                                        c.options.train.randomInitSceneScale = parseFloating<float>(v, o);
                                      }};

    t[option::renderMode] = {Kind::value, [](ParseContext& c, const std::string&, const std::string& v) {
                            c.options.train.renderMode = parseRenderMode(v);
                          }};
    t[option::alphaMode] = {Kind::value, [](ParseContext& c, const std::string&, const std::string& v) {
                           c.options.load.alphaMode = parseAlphaMode(v);
                         }};
    t[option::backgroundColor] = {Kind::value, [](ParseContext& c, const std::string&, const std::string& v) {
                                 parseBackgroundColor(v, c.options.train.backgroundColor);
                               }};

    // args.txt travels with a dataset, which may come from anyone: it may shape the training but
    // not send the trainer's writes elsewhere, and the control channel belongs to the caller.
    t[option::exportPath] = {Kind::value, [](ParseContext& c, const std::string& o, const std::string& v) {
                            // Only the dataset's file is held to this; on the command line the
                            // caller may name an absolute folder or one above the current folder.
                            if (c.fromArgsTxt) {
                              const fs::path p(v);
                              bool climbs = false;
                              // Whole path elements are compared, so "runs/../../x" is refused but
                              // a folder called "a..b" is not. One ".." is enough, even where the
                              // path as a whole would stay inside.
                              for (const auto& element : p) climbs = climbs || element == "..";
                              if (p.has_root_path() || climbs) {
                                throw OptionError("Invalid value for " + o + " in args.txt (a relative path without \"..\" is required): " + messageText(v));
                              }
                            }
                            c.options.process.exportPath = v;
                          }};
    t[option::exportName] = {Kind::value, [](ParseContext& c, const std::string&, const std::string& v) {
                            // Checked for both sources, unlike the export path, so a separate
                            // folder has to be given through that option.
                            checkExportName(v);
                            c.options.process.exportName = v;
                          }};
    t[option::controlFile] = {Kind::value, [](ParseContext& c, const std::string& o, const std::string& v) {
                             if (c.fromArgsTxt) throw OptionError("Option not allowed in args.txt: " + messageText(o));
                             c.options.process.controlFile = fs::path(v);
                           }};
    return t;
  }();
  return table;
}

#undef FIELD

// Moves index on to the value, so the loop in applyArgs does not read it again as an option. The
// next token is taken even if it starts with "--"; the check or parser of the option then judges
// it.
const std::string& requireValue(const std::vector<std::string>& args, size_t& index, const std::string& option) {
  if (index + 1 >= args.size()) throw OptionError("Missing value for " + option);
  return args[++index];
}

// Only a leading "--" rules a token out. A dataset path directly after a boolean option is
// therefore taken as its value and refused by parseBool, so the path has to come earlier or follow
// an explicit "true".
bool nextLooksLikeValue(const std::vector<std::string>& args, size_t index) {
  return index + 1 < args.size() && args[index + 1].rfind("--", 0) != 0;
}

// Works from left to right on top of what options already holds, so a repeated option keeps its
// last value. allowPositional also marks the source: the caller passes false for args.txt.
void applyArgs(ProgramOptions& options, const std::vector<std::string>& args, bool allowPositional) {
  ParseContext context{options, !allowPositional};
  const auto& table = optionTable();
  for (size_t i = 0; i < args.size(); ++i) {
    // Bound to this element, so it still names the option after ++i has moved on to the value.
    const std::string& arg = args[i];
    // Looked up before the test for "--" below, so that short spellings are found too.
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
    if (arg.rfind("--", 0) == 0) throw OptionError("Unknown option: " + messageText(arg));
    if (!allowPositional) throw OptionError("Unexpected positional arg in args.txt: " + messageText(arg));
    // The second pass of parseCommandLine starts with the path already set and meets it again
    // among the arguments, so a repeat of the same path must be accepted; only a different one is
    // an error.
    if (options.datasetPath.empty()) {
      options.datasetPath = arg;
    } else if (fs::path(arg) != options.datasetPath) {
      throw OptionError("Unexpected positional arg: " + messageText(arg));
    }
  }
}

// "/data/garden/" names the folder garden: without the trailing separator the dataset name and the
// default export folder come out right.
fs::path withoutTrailingSeparators(const fs::path& path) {
  // The loop after this keeps at least one character, so "/" remains the root, while
  // "/data/garden//" becomes "/data/garden".
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::string usage() {
  std::string text = "orvane: lean OpenCL trainer for Gaussian splat scenes\n\nUsage:\n  orvane PATH [options]\n";
  const auto& groups = usageGroups();
  for (size_t g = 0; g < groups.size(); ++g) {
    text += "\n";
    text += groups[g].heading;
    text += "\n";
    for (const auto& line : groups[g].lines) {
      std::string syntax = line.option;
      if (*line.argument) syntax = syntax + " " + line.argument;
      std::string row = "  " + syntax;
      if (*line.help) {
        // Two leading spaces, 31 columns of syntax and one more space put the help text after 34
        // characters. A longer syntax is not cut; its help just starts further right.
        if (syntax.size() < 31) syntax.resize(31, ' ');
        row = "  " + syntax + " " + line.help;
      }
      text += row + "\n";
    }
  }
  return text;
}

// Splits text into tokens much as a shell would, but without expanding anything. Quotes group and
// are dropped, and pieces that touch join up: a"b c"d gives the one token "ab cd". Empty tokens
// are not kept, so a pair of quotes with nothing inside yields no argument at all.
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
        // Remembers which quote opened, so the other kind is ordinary text until this one closes:
        // "it's" keeps its apostrophe.
        quote = c;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
        if (!token.empty()) tokens.push_back(std::move(token));
        // A moved-from string has no specified content, so it must be cleared before the next
        // token is collected.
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
  // The last token has no white space after it to end it. An unclosed quote is not an error: what
  // was collected so far becomes the token.
  if (!token.empty()) tokens.push_back(std::move(token));
  return tokens;
}

// Gives callers outside this file's unnamed namespace access to applyArgs. Fields that args does
// not mention keep their values, which is what lets parseCommandLine layer its sources.
void parseArgsInto(ProgramOptions& options, const std::vector<std::string>& args, bool allowPositional) {
  applyArgs(options, args, allowPositional);
}

void mergeArgsTxt(ProgramOptions& options) {
  if (options.datasetPath.empty()) return;
  // A dataset that is a file has its args.txt beside it: "/data/scene.zip" leads to
  // "/data/args.txt", and a bare "scene.zip" to args.txt in the current folder.
  const fs::path base = fs::is_directory(options.datasetPath) ? options.datasetPath : options.datasetPath.parent_path();
  const fs::path file = base / "args.txt";
  // Only a regular file of a sensible size: a FIFO or a link to /dev/zero would never end.
  struct stat st {};
  // Most datasets need no such file, so failing to find one is no error. stat follows links, so
  // the checks below see the target: a link to a regular file is accepted.
  if (::stat(file.c_str(), &st) != 0) return;
  if (!S_ISREG(st.st_mode)) throw OptionError(messageText(file) + " is not a regular file");
  // The limit is 1048576 bytes, and a file of exactly that size still passes.
  if (static_cast<uint64_t>(st.st_size) > kArgsTxtLimit) {
    throw OptionError(messageText(file) + " is " + std::to_string(st.st_size) + " bytes, more than the " +
                      std::to_string(kArgsTxtLimit) + " bytes an args.txt may hold");
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  std::ostringstream content;
  content << in.rdbuf();
  // Passing false refuses positional arguments and turns on the stricter rules for the export path
  // and the control file.
  parseArgsInto(options, splitArgsString(content.str()), false);
}

// Two passes are needed because args.txt lies with the dataset, whose path is known only after the
// arguments are read, yet its values must rank below theirs.
ProgramOptions parseCommandLine(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  ProgramOptions first;
  parseArgsInto(first, args, true);
  // Returned before the path is required, so help works without a dataset. The whole command line
  // has been parsed by then, so a bad option is still reported first.
  if (first.help) return first;
  if (first.datasetPath.empty()) throw OptionError("Missing dataset path.\n\n" + usage());

  // Starts afresh, as merging args.txt into first would overwrite what the user typed. If args.txt
  // asks for 7000 iterations and the command line for 500, the file is applied first and 500
  // remains; without the argument it would be 7000.
  ProgramOptions second;
  second.datasetPath = first.datasetPath;
  mergeArgsTxt(second);
  parseArgsInto(second, args, true);
  // Trimmed only after the second pass, which compares the path with the argument as typed:
  // "/data/garden" and "/data/garden/" are different paths to applyArgs, so trimming earlier would
  // make it throw.
  second.datasetPath = withoutTrailingSeparators(second.datasetPath);
  return second;
}

}  // namespace orvane
