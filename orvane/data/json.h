// The trainer's small JSON reader (it reads Nerfstudio transforms files). It never links a
// library that would change the process locale.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvane::json {

// Syntax errors; the message ends in " at byte N".
struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value>;

  Value() = default;
  explicit Value(bool b) : data_(b) {}
  explicit Value(double d) : data_(d) {}
  explicit Value(std::string s) : data_(std::move(s)) {}
  explicit Value(Array a) : data_(std::move(a)) {}
  explicit Value(Object o) : data_(std::move(o)) {}

  // 0 null, 1 boolean, 2 number, 3 string, 4 array, 5 object.
  size_t index() const { return data_.index(); }
  bool isNull() const { return index() == 0; }
  bool isNumber() const { return index() == 2; }
  bool isString() const { return index() == 3; }

  // The content of one alternative; another alternative throws std::runtime_error.
  bool boolean() const;
  double number() const;
  const std::string& string() const;
  const Array& array() const;
  const Object& object() const;

  // The member under key, or null when this is not an object or has no such key.
  const Value* get(const std::string& key) const;
  // The member under key; throws "JSON key not found: KEY" otherwise.
  const Value& at(const std::string& key) const;

 private:
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> data_{nullptr};
};

// Arrays and objects nested deeper than this are refused rather than risking the stack.
inline constexpr size_t kMaxDepth = 512;

// Parses a whole document; a UTF-8 byte-order mark before it is skipped (offsets still count it).
// Throws ParseError for syntax errors (and for numbers that do not convert), with the byte offset
// of the fault.
Value parse(std::string_view text);

// The first of the keys that the object has, or null.
const Value* optionalAny(const Value& object, std::initializer_list<const char*> keys);

}  // namespace orvane::json
