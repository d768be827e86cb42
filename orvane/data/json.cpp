/*
 * Parses JSON text into a tree of Value objects by recursive descent and gives checked access to
 * the result. parse() sets up one Parser whose pos is the cursor shared by all its methods: each
 * is entered with pos at the start of its piece and leaves it just behind. Arrays and objects call
 * back into parseValue, so depth guards the stack. Syntax errors leave as ParseError with a byte
 * offset, while reading a Value as the wrong type throws std::runtime_error.
 */
#include "orvane/data/json.h"

#include <charconv>
#include <cstdint>

#include "orvane/protocol/format.h"

namespace orvane::json {
namespace {

// The order of the names must match the alternatives of the variant in Value, because the index
// comes straight from it. The bounds test also covers the huge index of a valueless variant.
const char* kindName(size_t index) {
  static const char* names[] = {"null", "boolean", "number", "string", "array", "object"};
  return index < 6 ? names[index] : "unknown";
}

[[noreturn]] void mismatch(size_t expected, size_t found) {
  throw std::runtime_error(std::string("JSON type mismatch: expected ") + kindName(expected) +
                           ", found " + kindName(found));
}

// Wider than standard JSON, which allows no vertical tab or form feed between tokens.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Holds only a view, so the caller's text must outlive the parse.
struct Parser {
  std::string_view text;
  size_t pos = 0;
  size_t depth = 0;

  // Reports the current pos, so where a caller stands when it fails decides the offset in the
  // message.
  [[noreturn]] void fail(const std::string& message) const {
    throw ParseError(message + " at byte " + std::to_string(pos));
  }
  bool atEnd() const { return pos >= text.size(); }
  // Has no bounds check; callers must rule out atEnd() first.
  char peek() const { return text[pos]; }
  void skipSpace() {
    while (!atEnd() && isSpace(peek())) ++pos;
  }
  void expect(char c) {
    if (atEnd() || peek() != c) fail(std::string("Expected '") + c + "'");
    ++pos;
  }
  // substr clamps the length at the end of the text, so a cut-off word such as "nul" simply
  // compares unequal.
  bool startsWith(std::string_view word) const { return text.substr(pos, word.size()) == word; }

  Value parseValue() {
    skipSpace();
    if (atEnd()) fail("Expected JSON value");
    const char c = peek();
    if (c == '"') return Value(parseString());
    if (c == '[' || c == '{') {
      // Tested before depth grows and with pos still on the bracket: of 600 opening brackets the
      // first 512 pass, and the 513th fails at byte 512.
      if (depth >= kMaxDepth) fail("JSON nesting deeper than " + std::to_string(kMaxDepth));
      ++depth;
      Value v = c == '[' ? parseArray() : parseObject();
      --depth;
      return v;
    }
    if (c == '-' || isDigit(c)) return Value(parseNumber());
    // Only the prefix is compared. "truex" yields true here, and the leftover "x" is refused by
    // whoever expects the next token.
    if (startsWith("true")) {
      pos += 4;
      return Value(true);
    }
    if (startsWith("false")) {
      pos += 5;
      return Value(false);
    }
    if (startsWith("null")) {
      pos += 4;
      return Value();
    }
    fail("Expected JSON value");
  }

  Value parseArray() {
    ++pos;  // '['
    Value::Array items;
    skipSpace();
    if (!atEnd() && peek() == ']') {
      ++pos;
      return Value(std::move(items));
    }
    while (true) {
      // A comma must be followed by a value, so "[1,]" fails inside this call, at the closing
      // bracket.
      items.push_back(parseValue());
      skipSpace();
      if (!atEnd() && peek() == ']') {
        ++pos;
        return Value(std::move(items));
      }
      // Also reached at the end of the text, which is why the unclosed "[1" reports a missing
      // comma.
      expect(',');
    }
  }

  Value parseObject() {
    ++pos;  // '{'
    Value::Object members;
    skipSpace();
    if (!atEnd() && peek() == '}') {
      ++pos;
      return Value(std::move(members));
    }
    while (true) {
      skipSpace();
      std::string key = parseString();
      skipSpace();
      expect(':');
      Value v = parseValue();
      members.emplace(std::move(key), std::move(v));  // the first occurrence of a key wins
      skipSpace();
      if (!atEnd() && peek() == '}') {
        ++pos;
        return Value(std::move(members));
      }
      expect(',');
    }
  }

  // Marks out a span with a loose grammar and then converts it. Leading zeros and a missing digit
  // run beside the point are accepted, so "007" is 7 and "-.5" is -0.5. pos ends behind the whole
  // span even if the conversion used less of it.
  double parseNumber() {
    const size_t start = pos;
    if (peek() == '-') ++pos;
    while (!atEnd() && isDigit(peek())) ++pos;
    if (!atEnd() && peek() == '.') {
      ++pos;
      while (!atEnd() && isDigit(peek())) ++pos;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++pos;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos;
      while (!atEnd() && isDigit(peek())) ++pos;
    }
    // The longest prefix that converts, as the C conversion reads it ("1e" is 1).
    double value = 0;
    const char* begin = text.data() + start;
    // from_chars ignores the locale, so the decimal separator is a point whatever the process has
    // set.
    const auto result = std::from_chars(begin, text.data() + pos, value);
    // The two errors below name start instead of calling fail(), since pos has already moved past
    // the number.
    if (result.ec == std::errc::invalid_argument) {
      throw ParseError("Invalid JSON number at byte " + std::to_string(start));
    }
    if (result.ec == std::errc::result_out_of_range) {
      throw ParseError("JSON number out of range at byte " + std::to_string(start));
    }
    return value;
  }

  // The four hexadecimal digits after "\\u".
  uint32_t parseUnicodeUnit() {
    // pos never exceeds the text size here, so the unsigned subtraction cannot wrap.
    if (text.size() - pos < 4) fail("Invalid unicode escape");
    uint32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
      // pos moves before the digit is judged, so the reported offset is one past the bad
      // character.
      const int d = hexDigit(text[pos++]);
      if (d < 0) fail("Invalid unicode escape");
      unit = unit * 16 + static_cast<uint32_t>(d);
    }
    return unit;
  }

  std::string parseString() {
    expect('"');
    std::string out;
    while (true) {
      if (atEnd()) fail("Unexpected EOF");
      const char b = text[pos++];
      if (b == '"') return out;
      // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
      // refused as control characters.
      if (static_cast<unsigned char>(b) < 0x20) {
        // Steps back so that the offset names the control character itself.
        --pos;
        fail("Unescaped control character in string");
      }
      if (b != '\\') {
        out.push_back(b);
        continue;
      }
      if (atEnd()) fail("Unexpected EOF");
      const char e = text[pos++];
      switch (e) {
        case '"':
        case '\\':
        case '/': out.push_back(e); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t code = parseUnicodeUnit();
          if (code >= 0xDC00 && code < 0xE000) fail("Unpaired surrogate in unicode escape");
          if (code >= 0xD800 && code < 0xDC00) {
            // A high surrogate counts only with its low half right behind it (Python writes
            // characters beyond the first plane as such pairs).
            if (text.substr(pos, 2) != "\\u") fail("Unpaired surrogate in unicode escape");
            pos += 2;
            const uint32_t low = parseUnicodeUnit();
            if (low < 0xDC00 || low >= 0xE000) fail("Unpaired surrogate in unicode escape");
            // Each half carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUtf8(out, code);
          break;
        }
        default: fail("Invalid string escape");
      }
    }
  }
};

}  // namespace

// The accessors compare the index first so that the error names both kinds; std::get alone would
// throw std::bad_variant_access without them.
bool Value::boolean() const {
  if (index() != 1) mismatch(1, index());
  return std::get<bool>(data_);
}
double Value::number() const {
  if (index() != 2) mismatch(2, index());
  return std::get<double>(data_);
}
const std::string& Value::string() const {
  if (index() != 3) mismatch(3, index());
  return std::get<std::string>(data_);
}
const Value::Array& Value::array() const {
  if (index() != 4) mismatch(4, index());
  return std::get<Array>(data_);
}
const Value::Object& Value::object() const {
  if (index() != 5) mismatch(5, index());
  return std::get<Object>(data_);
}

// The pointer leads into this Value's own map and is good only while the Value lives unchanged. A
// member holding JSON null gives a non-null pointer to a null Value.
const Value* Value::get(const std::string& key) const {
  if (index() != 5) return nullptr;
  const Object& members = std::get<Object>(data_);
  const auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

const Value& Value::at(const std::string& key) const {
  const Value* v = get(key);
  if (!v) throw std::runtime_error("JSON key not found: " + key);
  return *v;
}

Value parse(std::string_view text) {
  // The view stays whole and only pos moves past the mark, which keeps the offsets true to the
  // input.
  Parser parser{text};
  // Some editors and exporters start UTF-8 files with a byte-order mark; it carries no meaning.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") parser.pos = 3;
  parser.skipSpace();
  Value v = parser.parseValue();
  parser.skipSpace();
  // One document per text: "1 2" fails at byte 2.
  if (!parser.atEnd()) parser.fail("Unexpected trailing content");
  return v;
}

// The order of keys decides, not their order in the document. A member that is present but null
// still counts as found.
const Value* optionalAny(const Value& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (const Value* v = object.get(key)) return v;
  }
  return nullptr;
}

}  // namespace orvane::json
