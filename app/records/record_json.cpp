/*
 * Moves records between files, JSON text and checked C++ values. Reading runs from readRecordFile,
 * which bounds the size, through parseRecordText to a JsonObjectReader, which the record readers
 * query key by key and which leaves type checks to the json* functions. Writing goes through
 * encodeRecordText. Unfit content is reported as RecordDecodeError or RecordEncodeError, while
 * failures to open or read become filesystem_error with the path. Two helpers give UTC times as
 * text.
 */
#include "app/records/record_json.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <algorithm>
#include <limits>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "app/base/file_system.h"

namespace nimbrel::records {

using nlohmann::json;

std::string jsonString(const json& value, const std::string& context) {
  if (!value.is_string()) throw RecordDecodeError(context + ": expected a string");
  return value.get<std::string>();
}

// Unsigned comes first because nlohmann parses non-negative integers as unsigned and
// is_number_integer is true for those too; 9223372036854775808 read as signed would turn negative.
// A real number is refused even when whole, so 3.0 does not pass.
std::int64_t jsonInt(const json& value, const std::string& context) {
  if (value.is_number_unsigned()) {
    auto raw = value.get<std::uint64_t>();
    if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw RecordDecodeError(context + ": integer out of range");
    }
    return static_cast<std::int64_t>(raw);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  throw RecordDecodeError(context + ": expected an integer");
}

// Integers are accepted as reals; beyond 2^53 they may be rounded to a nearby double.
double jsonDouble(const json& value, const std::string& context) {
  if (value.is_number_float()) return value.get<double>();
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  throw RecordDecodeError(context + ": expected a number");
}

bool jsonBool(const json& value, const std::string& context) {
  if (!value.is_boolean()) throw RecordDecodeError(context + ": expected true or false");
  return value.get<bool>();
}

JsonObjectReader::JsonObjectReader(const json& value, std::string what)
    : object_(value), what_(std::move(what)) {
  // Without this check a list or number would look like an object with its keys missing, since
  // find gives end() on a non-object.
  if (!object_.is_object()) throw RecordDecodeError(what_ + ": expected a JSON object");
}

// A null value counts as absent, for required and optional keys alike.
bool JsonObjectReader::has(const std::string& key) const {
  auto found = object_.find(key);
  return found != object_.end() && !found->is_null();
}

// Gives messages such as "SphericalView.yaw: required key is missing".
void JsonObjectReader::fail(const std::string& key, const std::string& problem) const {
  throw RecordDecodeError(what_ + "." + key + ": " + problem);
}

const json& JsonObjectReader::at(const std::string& key) const {
  if (!has(key)) fail(key, "required key is missing");
  // The key is known to exist here, because fail does not return.
  return object_.find(key).value();
}

std::string JsonObjectReader::requiredString(const std::string& key) const {
  return jsonString(at(key), what_ + "." + key);
}
std::int64_t JsonObjectReader::requiredInt(const std::string& key) const {
  return jsonInt(at(key), what_ + "." + key);
}
double JsonObjectReader::requiredDouble(const std::string& key) const {
  return jsonDouble(at(key), what_ + "." + key);
}
bool JsonObjectReader::requiredBool(const std::string& key) const {
  return jsonBool(at(key), what_ + "." + key);
}

std::vector<std::string> JsonObjectReader::requiredStringList(const std::string& key) const {
  const json& value = at(key);
  if (!value.is_array()) fail(key, "expected an array");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const json& element : value) out.push_back(jsonString(element, what_ + "." + key + "[]"));
  return out;
}

// Optional covers presence only: in this and the readers below, a present value of the wrong type
// still throws.
std::optional<std::string> JsonObjectReader::optionalString(const std::string& key) const {
  if (!has(key)) return std::nullopt;
  return requiredString(key);
}
std::optional<std::int64_t> JsonObjectReader::optionalInt(const std::string& key) const {
  if (!has(key)) return std::nullopt;
  return requiredInt(key);
}
std::optional<double> JsonObjectReader::optionalDouble(const std::string& key) const {
  if (!has(key)) return std::nullopt;
  return requiredDouble(key);
}
std::optional<bool> JsonObjectReader::optionalBool(const std::string& key) const {
  if (!has(key)) return std::nullopt;
  return requiredBool(key);
}

namespace {

// dump would write NaN or infinity as null, and a reader would then take the value for a missing
// key. Lists and objects are searched to their full depth.
void checkFinite(const json& value) {
  if (value.is_number_float() && !std::isfinite(value.get<double>())) {
    throw RecordEncodeError("a real number in the record is not finite");
  }
  if (value.is_structured()) {
    for (const json& element : value) checkFinite(element);
  }
}

}  // namespace

std::string encodeRecordText(const json& value) {
  checkFinite(value);
  std::string text;
  // dump throws type_error for a string that is not valid UTF-8.
  try {
    text = value.dump(2);
  } catch (const json::type_error& error) {
    throw RecordEncodeError(error.what());
  }
  // Outside strings JSON text never holds "/", so every "/" here belongs to a string.
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    // a/b is written as a\/b, which a JSON parser reads back as a/b.
    if (c == '/') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

json parseRecordText(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const json::parse_error& error) {
    throw RecordDecodeError(std::string("not a JSON text: ") + error.what());
  }
}

namespace {

// Closes the descriptor on every way out.
struct FdCloser {
  // Owned by this one object; a copy would close the same descriptor twice.
  int fd;
  ~FdCloser() { ::close(fd); }
};

// Rounds up, so that a file one byte over a 128 MB limit is reported as 129 MB and not as 128.
std::string megabytesText(std::uint64_t bytes) {
  return std::to_string((bytes + (std::uint64_t{1} << 20) - 1) >> 20) + " MB";
}

}  // namespace

json readRecordFile(const std::filesystem::path& file, std::uint64_t byteLimit) {
  int fd = -1;
  try {
    fd = base::openRegularFileForReading(file);
  } catch (const std::system_error& error) {
    throw std::filesystem::filesystem_error("cannot open record file", file, error.code());
  }
  const FdCloser closer{fd};
  struct stat info {};
  // Asks the open descriptor and not the path, so the size belongs to the file being read even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &info) != 0) {
    throw std::filesystem::filesystem_error("cannot read record file", file,
                                            std::error_code(errno, std::generic_category()));
  }
  const auto tooLarge = [&](std::uint64_t size) {
    return RecordDecodeError(file.filename().string() + " is " + megabytesText(size) +
                             ", more than the " + megabytesText(byteLimit) + " a record may hold");
  };
  if (static_cast<std::uint64_t>(info.st_size) > byteLimit) {
    throw tooLarge(static_cast<std::uint64_t>(info.st_size));
  }
  // Read to the limit and one byte past it, so a file that grows after the size check is still
  // held to the limit.
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t filled = 0;
  for (;;) {
    // A full buffer does not prove the end of the file, and a read of zero bytes would return 0
    // and look like it, so room is added first. With a limit of 10 and a 10-byte file the buffer
    // grows to 11 and the next read returns 0; an eleventh byte would fill it and throw.
    if (filled == text.size()) {
      if (text.size() > byteLimit) throw tooLarge(text.size());
      text.resize(std::min<std::uint64_t>(byteLimit + 1, text.size() + 4096));
    }
    const ssize_t got = ::read(fd, text.data() + filled, text.size() - filled);
    // A signal interrupted the read before it returned data, so it is simply repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      throw std::filesystem::filesystem_error("cannot read record file", file,
                                              std::error_code(errno, std::generic_category()));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  // Cuts the unused zero bytes left by the last growth, or by a file that shrank after the size
  // check; the parser would reject them.
  text.resize(filled);
  return parseRecordText(text);
}

// 0 gives 1970-01-01T00:00:00Z. The result has whole seconds and does not depend on the local time
// zone.
std::string iso8601UTC(std::int64_t secondsSinceEpoch) {
  std::time_t time = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buffer;
}

std::string iso8601Now() {
  auto now = std::chrono::system_clock::now();
  // The cast drops the fraction of a second.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return iso8601UTC(seconds);
}

}  // namespace nimbrel::records
