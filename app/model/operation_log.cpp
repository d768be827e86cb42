#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/graphemes.h"
#include "app/model/nimbrel_studio_model.h"

namespace nimbrel::model {

namespace {

constexpr std::chrono::milliseconds operationLogFlushDelay{250};
constexpr std::size_t operationLogCharacterLimit = 24000;
constexpr std::size_t operationLogLineLimit = 260;

}  // namespace

void NimbrelStudioModel::appendOperationLog(const std::string& chunk) {
  if (chunk.empty()) return;
  pendingOperationLog_ += chunk;
  if (operationLogFlushTimer_) return;
  operationLogFlushTimer_ =
      services_.startTimer(operationLogFlushDelay, false, [this] { flushOperationLog(); });
}

void NimbrelStudioModel::flushOperationLog() {
  operationLogFlushTimer_.reset();
  if (pendingOperationLog_.empty()) return;
  std::string log = state_.operationLog + pendingOperationLog_;
  pendingOperationLog_.clear();
  setOperationLog(trimmedOperationLog(log));
}

void NimbrelStudioModel::appendOperationLogLine(const std::string& line) {
  flushOperationLog();
  // A line of the model's own only follows output already in the log.
  if (state_.operationLog.empty()) return;
  std::string log = state_.operationLog;
  if (log.back() != '\n') log += '\n';
  log += line;
  log += '\n';
  setOperationLog(trimmedOperationLog(log));
}

void NimbrelStudioModel::clearOperationLog() {
  operationLogFlushTimer_.reset();
  pendingOperationLog_.clear();
  setOperationLog(std::string());
}

std::string NimbrelStudioModel::trimmedOperationLog(const std::string& text) {
  std::string rest = text;
  // Counting graphemes walks the whole text; a text with no more bytes than the limit cannot
  // hold more characters than it.
  if (rest.size() > operationLogCharacterLimit &&
      base::graphemeCount(rest) > operationLogCharacterLimit) {
    rest = base::lastGraphemes(rest, operationLogCharacterLimit);
    std::size_t newline = rest.find('\n');
    if (newline != std::string::npos) rest.erase(0, newline + 1);
  }
  // Pieces at "\n", empty ones included: n newlines make n + 1 pieces.
  std::vector<std::size_t> newlines;
  for (std::size_t at = rest.find('\n'); at != std::string::npos; at = rest.find('\n', at + 1)) {
    newlines.push_back(at);
  }
  std::size_t pieces = newlines.size() + 1;
  if (pieces <= operationLogLineLimit) return rest;
  // The last 260 pieces begin after the newline that ends piece (pieces - 260).
  std::size_t cut = newlines[pieces - operationLogLineLimit - 1];
  return rest.substr(cut + 1);
}

}  // namespace nimbrel::model
