// One splat's attributes as its source file stores them, and the conversions between those
// encodings. Bytes become floats by / 255 but floats become bytes by x 256 with truncation, so
// the two directions are not inverses: 0.999 and 1.0 both give the byte 255.
#pragma once

#include <array>
#include <cstdint>
#include <variant>
#include <vector>

namespace nimbrel::splat {

using Float3 = std::array<float, 3>;
using Byte3 = std::array<std::uint8_t, 3>;

// Base colour = 0.5 + kSHC0 x degree-0 coefficient.
inline constexpr float kSHC0 = 0.2820948f;

struct SplatScenePoint {
  class Color {
   public:
    struct SphericalHarmonic {
      std::vector<Float3> coefficients;  // the first is the degree-0 term
    };
    struct LinearFloat {
      Float3 value;  // 0 .. 1
    };
    struct LinearFloat256 {
      Float3 value;  // 0 .. 256
    };
    struct LinearUInt8 {
      Byte3 value;
    };
    using Value = std::variant<SphericalHarmonic, LinearFloat, LinearFloat256, LinearUInt8>;

    static Color sphericalHarmonic(std::vector<Float3> coefficients) {
      return Color(SphericalHarmonic{std::move(coefficients)});
    }
    static Color linearFloat(Float3 value) { return Color(LinearFloat{value}); }
    static Color linearFloat256(Float3 value) { return Color(LinearFloat256{value}); }
    static Color linearUInt8(Byte3 value) { return Color(LinearUInt8{value}); }

    const Value& value() const { return value_; }

    // 0 .. 1. From SH: each component clamped, values at or below 0 (and NaN) giving 0; a list
    // without a degree-0 term reads as a zero term.
    Float3 linearFloatValue() const;
    // SH unchanged; the others as one degree-0 term, (linear - 0.5) / kSHC0.
    std::vector<Float3> sphericalHarmonicValue() const;
    // Bytes as floats, unscaled; the others x 256 (SH after its clamp).
    Float3 linearFloat256Value() const;
    // The 0 .. 256 value clamped to 0 .. 255 and truncated; NaN gives 0.
    Byte3 linearUInt8Value() const;

   private:
    explicit Color(Value value) : value_(std::move(value)) {}
    Value value_;
  };

  class Opacity {
   public:
    struct LogitFloat {
      float value;  // before the sigmoid
    };
    struct LinearFloat {
      float value;  // 0 .. 1
    };
    struct LinearUInt8 {
      std::uint8_t value;
    };
    using Value = std::variant<LogitFloat, LinearFloat, LinearUInt8>;

    static Opacity logitFloat(float value) { return Opacity(LogitFloat{value}); }
    static Opacity linearFloat(float value) { return Opacity(LinearFloat{value}); }
    static Opacity linearUInt8(std::uint8_t value) { return Opacity(LinearUInt8{value}); }

    const Value& value() const { return value_; }

    // The sigmoid of a logit; a byte / 255.
    float linearFloatValue() const;
    // ln(p / (1 - p)); a byte reads as p = (byte + 0.5) / 256, so 255 gives ln 511, not infinity.
    float logitFloatValue() const;
    // The linear value x 256, clamped to 0 .. 255 and truncated; NaN gives 0.
    std::uint8_t linearUInt8Value() const;

   private:
    explicit Opacity(Value value) : value_(value) {}
    Value value_;
  };

  class Scale {
   public:
    struct Exponent {
      Float3 value;  // natural logarithms of the scales
    };
    struct LinearFloat {
      Float3 value;
    };
    using Value = std::variant<Exponent, LinearFloat>;

    static Scale exponent(Float3 value) { return Scale(Exponent{value}); }
    static Scale linearFloat(Float3 value) { return Scale(LinearFloat{value}); }

    const Value& value() const { return value_; }

    Float3 linearFloatValue() const;  // e^x per component
    Float3 exponentValue() const;     // ln per component

   private:
    explicit Scale(Value value) : value_(value) {}
    Value value_;
  };

  Float3 position{};
  Color color = Color::linearFloat({0, 0, 0});
  Opacity opacity = Opacity::linearFloat(0);
  Scale scale = Scale::linearFloat({0, 0, 0});
  std::array<float, 4> rotation{0, 0, 0, 1};  // x, y, z, w
};

}  // namespace nimbrel::splat
