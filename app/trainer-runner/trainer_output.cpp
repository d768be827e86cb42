/*
 * Turns a trainer's output into progress records and a stored state. Bytes from standard output
 * are assembled into lines by appendStdout, and each line that isn't blank goes to handleLine: a
 * JSON object with a text "type" is read as a structured message, anything else goes on to
 * handleTextLine. Both routes send progress to the caller's sink and store results in state_,
 * which state() copies out together with the tail of standard error. lock_ guards state_, the line
 * assembler and the error bytes; it is released before a sink runs, so a sink may call state()
 * without a deadlock.
 */
#include "app/trainer-runner/trainer_output.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/utf8.h"
#include "app/records/record_json.h"
#include "app/trainer-runner/lenient_lines.h"
#include "orvane/protocol/format.h"
#include "orvane/protocol/parser.h"

namespace nimbrel::trainer {
namespace {

constexpr std::string_view blanks = " \t\n\r\v\f";

// The whole text has to be one decimal number that fits 64 bits. std::from_chars takes no leading
// plus, so one is removed first. "+12" gives 12, while "12x" and 99999999999999999999 give none.
std::optional<std::int64_t> integerText(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // Without this test "+-5" would lose its plus and read as -5.
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// std::from_chars ignores the locale, so "0.125" reads the same where the decimal sign is a comma.
// It also accepts "nan" and "inf", so a caller that needs a finite value has to check for it.
std::optional<double> floatText(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Converts without throwing: a number out of range is held to the nearest 64-bit limit, and a
// value that is not a number gives 0.
std::int64_t integerValue(const nlohmann::json& value) {
  // is_number_integer() is true for unsigned values as well, so they are kept out here and get
  // their own range check below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    // 9223372036854775808 is one more than the signed maximum; it gives that maximum instead of
    // turning negative.
    return number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(number);
  }
  if (value.is_number_float()) {
    // Cuts toward zero: 12.9 gives 12 and -12.9 gives -12.
    const double number = std::trunc(value.get<double>());
    if (!std::isfinite(number)) return 0;
    // The bound is 2^63. A double cannot hold the signed maximum, 2^63 - 1, so the test is >= and
    // not >; casting a double of 2^63 would be undefined behaviour.
    if (number >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (number <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(number);
  }
  return 0;
}

std::int64_t memberInteger(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? 0 : integerValue(*found);
}

// The type test comes first because get<double>() throws on a text value. A number written as
// text, such as "9", therefore counts as 0.
double memberNumber(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_number() ? found->get<double>() : 0.0;
}

// An empty text is returned as such, so callers can tell it from a missing member.
std::optional<std::string> memberString(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Passes iteration 0, so the training message comes out without a count. The run id is left for
// send to fill in.
SplatConversionProgress fixedProgress(SplatConversionPhase phase, double fraction) {
  SplatConversionProgress progress;
  progress.phase = phase;
  progress.fraction = fraction;
  progress.message = defaultPhaseMessage(phase, 0);
  return progress;
}

}  // namespace

// The result is a view into the caller's text and must not outlive it. For " ab " the first kept
// index is 1 and the last is 2, which gives a length of 2.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string defaultPhaseMessage(SplatConversionPhase phase, std::int64_t iteration) {
  switch (phase) {
    case SplatConversionPhase::loading: return "Loading Orvane dataset";
    case SplatConversionPhase::initializing: return "Initializing splats";
    case SplatConversionPhase::training:
      return iteration >= 1 ? "Training splats (" + std::to_string(iteration) + ")"
                            : "Training splats";
    case SplatConversionPhase::refining: return "Refining splats";
    case SplatConversionPhase::exporting: return "Writing Gaussian PLY";
    case SplatConversionPhase::complete: return "Splat conversion complete";
  }
  // Reached just for a value outside the enumerators. With no default label above, a compiler can
  // warn when a new phase has no message.
  return {};
}

std::string unquoteExportedPath(std::string_view text) {
  const auto path = trimmed(text);
  // The size test keeps a lone quote from counting as both the opening and the closing one. A
  // quoted text that fails to decode is returned with its quotes.
  if (path.size() >= 2 && path.front() == '"' && path.back() == '"') {
    if (auto decoded = orvane::unescapeJsonText(path.substr(1, path.size() - 2))) return *decoded;
  }
  return std::string(path);
}

// Each member has a fallback, so a wrong type or a missing member does not reject the record. An
// unknown phase counts as loading.
SplatConversionProgress progressFromRecord(const nlohmann::json& record) {
  SplatConversionProgress progress;
  const auto phase = memberString(record, "phase");
  progress.phase = phase ? phaseFromText(*phase).value_or(SplatConversionPhase::loading)
                         : SplatConversionPhase::loading;
  const double fraction = memberNumber(record, "fraction");
  // NaN is tested first because std::clamp would return it unchanged: its comparisons with NaN are
  // false. A fraction of 7 gives 1, and -2 gives 0.
  progress.fraction = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  progress.loss = memberNumber(record, "loss");
  progress.elapsedSeconds = memberNumber(record, "elapsedSeconds");
  progress.iteration = memberInteger(record, "iteration");
  progress.splatCount = memberInteger(record, "splatCount");
  // Phase and iteration have to be set before this, since the default message is made from them. A
  // message that is present but empty is kept.
  progress.message =
      memberString(record, "message").value_or(defaultPhaseMessage(progress.phase, progress.iteration));
  return progress;
}

std::optional<SplatConversionSummary> summaryFromRecord(const nlohmann::json& record,
                                                        const std::string& exportedAt) {
  SplatConversionSummary summary;
  const auto sparse = memberString(record, "sparseFolder");
  const auto images = memberString(record, "imageFolder");
  const auto splats = memberString(record, "splatFolder");
  const auto ply = memberString(record, "plyFile");
  // Presence and type are checked, not content: an empty path text still counts as given.
  if (!sparse || !images || !splats || !ply) return std::nullopt;
  summary.exportedAt = exportedAt;
  summary.sparseFolder = *sparse;
  summary.imageFolder = *images;
  summary.splatFolder = *splats;
  summary.plyFile = *ply;
  // These two paths are optional. A blank text such as "  " leaves the field unset; other text is
  // stored untrimmed.
  for (auto [key, field] : {std::pair{"spzFile", &summary.spzFile}, {"radFile", &summary.radFile}}) {
    auto text = memberString(record, key);
    if (text && !trimmed(*text).empty()) *field = std::move(text);
  }
  summary.inputPointCount = memberInteger(record, "inputPointCount");
  summary.outputSplatCount = memberInteger(record, "outputSplatCount");
  summary.iterationsCompleted = memberInteger(record, "iterationsCompleted");
  summary.finalLoss = memberNumber(record, "finalLoss");
  const auto warnings = record.find("warnings");
  // The warnings are taken whole or not at all: ["a", 5] adds none, because get<std::string>()
  // would throw on the 5.
  if (warnings != record.end() && warnings->is_array() &&
      std::all_of(warnings->begin(), warnings->end(), [](const auto& w) { return w.is_string(); })) {
    for (const auto& warning : *warnings) summary.warnings.push_back(warning.get<std::string>());
  }
  return summary;
}

// The lower bound of 1 also keeps the fraction in handleTextLine from dividing by zero.
TrainerOutput::TrainerOutput(std::int64_t expectedIterations, std::uint64_t runId)
    : expectedIterations_(std::max<std::int64_t>(1, expectedIterations)), runId_(runId) {}

// Takes the record by value so that it can stamp the run id on its own copy. Call it without
// holding lock_. An empty sink is allowed, and the state is kept all the same.
void TrainerOutput::send(SplatConversionProgress progress, const ProgressSink& sink) const {
  progress.runId = runId_;
  if (sink) sink(progress);
}

void TrainerOutput::handleLine(std::string_view line, const ProgressSink& sink) {
  // With exceptions off, a line that is not JSON gives a discarded value. is_object() is false for
  // it, so plain text falls through to handleTextLine.
  const auto json = nlohmann::json::parse(line, nullptr, false);
  const auto type = json.is_object() ? memberString(json, "type") : std::nullopt;
  if (!type) {
    handleTextLine(line, sink);
    return;
  }
  if (*type == "progress") {
    send(progressFromRecord(json), sink);
  } else if (*type == "result") {
    const auto summary = json.find("summary");
    // A result without a usable summary leaves an earlier one in place.
    if (summary == json.end() || !summary->is_object()) return;
    if (auto made = summaryFromRecord(*summary, records::iso8601Now())) {
      std::lock_guard guard(lock_);
      state_.jsonSummary = std::move(made);
    }
  } else if (*type == "error") {
    // An error without a text message stores none, which clears the message of an earlier error.
    auto message = memberString(json, "message");
    std::lock_guard guard(lock_);
    state_.errorMessage = std::move(message);
  }
}

// Works in two steps: the line is first read into the optionals, at most one of which gets set,
// then the chain below stores and sends what was found. A line that fits no branch is ignored.
void TrainerOutput::handleTextLine(std::string_view rawLine, const ProgressSink& sink) {
  const auto line = trimmed(rawLine);
  // The trainer's own forms first, read by its protocol library; the lenient patterns below take
  // what other trainers (or a changed trainer) print.
  const auto event = orvane::parseLine(line);
  std::optional<std::int64_t> points, initialized, iteration;
  std::optional<std::string> exported;
  std::int64_t splats = 0;
  double loss = 0, elapsed = 0;
  bool refining = false;
  if (event) {
    if (const auto* e = std::get_if<orvane::ColmapPointsEvent>(&*event)) {
      points = static_cast<std::int64_t>(e->points);
    } else if (const auto* e = std::get_if<orvane::InitializedEvent>(&*event)) {
      initialized = static_cast<std::int64_t>(e->splats);
    } else if (const auto* e = std::get_if<orvane::IterEvent>(&*event)) {
      iteration = static_cast<std::int64_t>(e->iter);
      loss = e->loss;
      splats = static_cast<std::int64_t>(e->splats);
      elapsed = static_cast<double>(e->elapsedSeconds);
      refining = e->level != 0;
    } else if (const auto* e = std::get_if<orvane::ExportedEvent>(&*event)) {
      exported = e->path;
    }
  }
  // Each pattern is tried only when the ones before it gave no number.
  if (!event) {
    if (const auto found = matchLenientColmapPoints(line)) points = integerText(*found);
    if (!points) {
      if (const auto found = matchLenientInitializedSplats(line)) initialized = integerText(*found);
    }
    if (!points && !initialized) {
      if (const auto found = matchLenientIterationLine(line)) {
        // An iteration that does not fit 64 bits leaves this empty and the line is ignored. An
        // unreadable loss, splat count or time just counts as 0.
        iteration = integerText(found->iteration);
        loss = floatText(trimmed(found->loss)).value_or(0);
        splats = integerText(found->splats).value_or(0);
        elapsed = floatText(found->elapsed).value_or(0);
        refining = line.find("(LOD ") != std::string_view::npos;
      }
    }
  }

  // Loading and initialising have no count to show: they report 0 and the window shows them as
  // a phase without a measure. A fixed share here would hold the bar until the steps passed it
  // (step 800 of 10,000 for 8 %), so a long run's bar would stand still for its first tenth.
  if (line.starts_with("Loading dataset")) {
    send(fixedProgress(SplatConversionPhase::loading, 0), sink);
  } else if (line.starts_with("Loaded dataset")) {
    send(fixedProgress(SplatConversionPhase::initializing, 0), sink);
  } else if (points) {
    std::lock_guard guard(lock_);
    state_.inputPointCount = *points;
  } else if (initialized) {
    {
      std::lock_guard guard(lock_);
      state_.lastSplatCount = *initialized;
    }
    auto progress = fixedProgress(SplatConversionPhase::training, 0);
    progress.splatCount = *initialized;
    send(progress, sink);
  } else if (iteration) {
    // Kept before loss is overwritten, because the state records both the 0 and the fact that it
    // stands in for NaN or infinity.
    const bool finite = std::isfinite(loss);
    if (!finite) loss = 0;
    {
      // One lock covers the four values, so state() cannot return a mix of two iterations.
      std::lock_guard guard(lock_);
      state_.lastIteration = *iteration;
      state_.lastLoss = loss;
      state_.lastLossWasNotFinite = !finite;
      state_.lastSplatCount = splats;
    }
    SplatConversionProgress progress;
    progress.phase = refining ? SplatConversionPhase::refining : SplatConversionPhase::training;
    const double fraction =
        static_cast<double>(*iteration) / static_cast<double>(expectedIterations_);
    // With 30000 expected, iteration 300 gives 0.01 and iteration 40000 gives 0.99 instead of
    // 1.33. No text line reports 1; even "Done training" sends 0.99.
    progress.fraction = fraction <= 0 ? 0.0 : std::min(fraction, 0.99);
    progress.iteration = *iteration;
    progress.loss = loss;
    progress.splatCount = splats;
    progress.elapsedSeconds = elapsed;
    // Refining records use the training text too, since the refining one shows no iteration.
    progress.message = defaultPhaseMessage(SplatConversionPhase::training, *iteration);
    send(progress, sink);
  } else if (line.starts_with("Exported ")) {
    // Nine is the length of "Exported ". A path already decoded by the protocol library is used as
    // it is, so it is not unquoted twice.
    auto path = exported ? std::move(*exported) : unquoteExportedPath(line.substr(9));
    {
      std::lock_guard guard(lock_);
      state_.exportedPLYPath = std::move(path);
    }
    send(fixedProgress(SplatConversionPhase::exporting, 0.98), sink);
  } else if (line == "Done training") {
    // The whole trimmed line has to match: "Done training soon" sends nothing.
    send(fixedProgress(SplatConversionPhase::complete, 0.99), sink);
  }
}

// Lines are collected under the lock and handled after it is released: handleLine takes lock_
// itself, and a std::mutex must not be locked twice by one thread.
void TrainerOutput::appendStdout(std::string_view bytes, const ProgressSink& sink) {
  if (bytes.empty()) return;
  std::vector<std::string> lines;
  {
    std::lock_guard guard(lock_);
    // Decoding whole lines instead of chunks keeps a character that two reads share in one piece.
    stdoutLines_.append(bytes, [&](std::string_view line) { lines.push_back(base::decodeUtf8Lossy(line)); });
  }
  for (const auto& line : lines) {
    if (!trimmed(line).empty()) handleLine(line, sink);
  }
}

void TrainerOutput::appendStderr(std::string_view bytes) {
  if (bytes.empty()) return;
  std::lock_guard guard(lock_);
  stderrBytes_.append(bytes);
  // Drops from the front, so the newest bytes stay. With 65536 bytes held, 12 more push out the
  // oldest 12.
  if (stderrBytes_.size() > stderrLimit) stderrBytes_.erase(0, stderrBytes_.size() - stderrLimit);
}

std::size_t TrainerOutput::pendingStdoutBytes() const {
  std::lock_guard guard(lock_);
  return stdoutLines_.pendingBytes();
}

// Standard error is decoded and trimmed into the returned copy alone; state_ itself keeps no error
// text, and the raw bytes stay ready for the next append.
TrainerOutputState TrainerOutput::state() const {
  std::lock_guard guard(lock_);
  auto state = state_;
  // A cut at the front may have split a character: start at the next character boundary.
  const std::size_t start = base::characterCutAfter(stderrBytes_, 0);
  const auto decoded = base::decodeUtf8Lossy(std::string_view(stderrBytes_).substr(start));
  // Blank output says nothing, so a failure falls back to its exit status instead.
  if (const auto text = trimmed(decoded); !text.empty()) state.stderrText = std::string(text);
  return state;
}

}  // namespace nimbrel::trainer
