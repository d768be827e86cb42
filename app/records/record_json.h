// The JSON form every record file shares: strict reading of one object's keys (a wrong type is
// an error even under an optional key; null counts as missing), and the text written to disk
// (pretty-printed, keys sorted, "/" written as "\/").
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbrel::records {

// A record that breaks the JSON rules: the whole record is unreadable.
class RecordDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A record that cannot be encoded (a real number that is not finite, a text that is not UTF-8).
class RecordEncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the keys of one JSON object. Keys the record does not know are never looked at.
class JsonObjectReader {
 public:
  // `what` names the record in error messages. Throws RecordDecodeError when `value` is not
  // an object.
  JsonObjectReader(const nlohmann::json& value, std::string what);

  // Present means: the key exists and is not null.
  bool has(const std::string& key) const;
  const nlohmann::json& at(const std::string& key) const;  // throws when missing or null

  std::string requiredString(const std::string& key) const;
  std::int64_t requiredInt(const std::string& key) const;
  double requiredDouble(const std::string& key) const;
  bool requiredBool(const std::string& key) const;
  std::vector<std::string> requiredStringList(const std::string& key) const;

  std::optional<std::string> optionalString(const std::string& key) const;
  std::optional<std::int64_t> optionalInt(const std::string& key) const;
  std::optional<double> optionalDouble(const std::string& key) const;
  std::optional<bool> optionalBool(const std::string& key) const;

  [[noreturn]] void fail(const std::string& key, const std::string& problem) const;

 private:
  const nlohmann::json& object_;
  std::string what_;
};

// Strict conversions of single values; `context` names the value in error messages.
std::string jsonString(const nlohmann::json& value, const std::string& context);
std::int64_t jsonInt(const nlohmann::json& value, const std::string& context);
double jsonDouble(const nlohmann::json& value, const std::string& context);
bool jsonBool(const nlohmann::json& value, const std::string& context);

// Record text as written to disk: two-space indentation, keys sorted, "/" escaped. Throws
// RecordEncodeError for a non-finite number or a text that is not valid UTF-8.
std::string encodeRecordText(const nlohmann::json& value);

// Parses a whole JSON text; throws RecordDecodeError when it is not JSON.
nlohmann::json parseRecordText(const std::string& text);

// What a record file may hold. The app's records are a few kilobytes (the longest, a step record
// with its warnings, stays under 64 KB); 4 MB leaves a wide margin and keeps a file that is no
// record from being read whole and parsed (the parsed form takes several times the text).
inline constexpr std::uint64_t recordFileByteLimit = std::uint64_t{4} << 20;

// Reads a whole file and parses it. The file is opened as the splat readers open theirs (a FIFO
// or a device is refused without waiting on it). A missing or unreadable file, or something
// other than a regular file, throws std::filesystem::filesystem_error; a file larger than
// `byteLimit` and text that is not JSON throw RecordDecodeError.
nlohmann::json readRecordFile(const std::filesystem::path& file,
                              std::uint64_t byteLimit = recordFileByteLimit);

// The current time, or the given one, as ISO 8601 in UTC with whole seconds and "Z".
std::string iso8601Now();
std::string iso8601UTC(std::int64_t secondsSinceEpoch);

}  // namespace nimbrel::records
