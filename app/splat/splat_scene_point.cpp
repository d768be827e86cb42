/*
 * Converts a splat's colour, opacity and scale on request from whichever encoding the variant
 * holds. A request for the stored encoding returns the stored value untouched, so nothing is lost
 * to a round trip. Other colour requests mostly go through the linear 0 .. 1 value, and colour
 * bytes are derived from the 0 .. 256 form. Nothing is cached or changed by a conversion.
 */
#include "app/splat/splat_scene_point.h"

#include <cmath>

namespace nimbrel::splat {

namespace {

// Merges several lambdas into one callable for std::visit; the using line brings each operator()
// into one overload set, so the held alternative picks its lambda.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The reciprocal of kSHC0, so the two must change together or colours stop surviving the trip
// through a degree-0 term.
constexpr float kInverseSHC0 = 3.5449076f;

// x 256 into a byte: clamped to 0 .. 255, truncated toward zero; NaN gives 0.
std::uint8_t byteOf256(float v) {
  // Written as a negation so that NaN, which fails every ordered comparison, lands here too;
  // casting NaN to an integer is undefined.
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v);
}

// 0 .. 1, values at or below 0 (and NaN) giving 0.
float unitClamped(float v) { return v > 0.0f ? std::fmin(v, 1.0f) : 0.0f; }

Float3 map3(const Float3& v, float (*f)(float)) { return {f(v[0]), f(v[1]), f(v[2])}; }

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }
// 0 gives minus infinity, 1 gives plus infinity, and anything outside 0 .. 1 gives NaN.
float logit(float p) { return std::log(p / (1.0f - p)); }

}  // namespace

Float3 SplatScenePoint::Color::linearFloatValue() const {
  return std::visit(Overloaded{
                        [](const SphericalHarmonic& c) {
                          // Only the first term counts here; the empty check comes first because
                          // front() on an empty vector is undefined.
                          const Float3 dc = c.coefficients.empty() ? Float3{0, 0, 0} : c.coefficients.front();
                          return Float3{unitClamped(0.5f + kSHC0 * dc[0]), unitClamped(0.5f + kSHC0 * dc[1]),
                                        unitClamped(0.5f + kSHC0 * dc[2])};
                        },
                        [](const LinearFloat& c) { return c.value; },
                        [](const LinearFloat256& c) {
                          // 1/256 is a power of two, so this scaling adds no rounding.
                          return Float3{c.value[0] * (1.0f / 256.0f), c.value[1] * (1.0f / 256.0f),
                                        c.value[2] * (1.0f / 256.0f)};
                        },
                        [](const LinearUInt8& c) {
                          return Float3{static_cast<float>(c.value[0]) / 255.0f, static_cast<float>(c.value[1]) / 255.0f,
                                        static_cast<float>(c.value[2]) / 255.0f};
                        },
                    },
                    value_);
}

std::vector<Float3> SplatScenePoint::Color::sphericalHarmonicValue() const {
  if (const auto* sh = std::get_if<SphericalHarmonic>(&value_)) return sh->coefficients;
  const Float3 linear = linearFloatValue();
  return {Float3{(linear[0] - 0.5f) * kInverseSHC0, (linear[1] - 0.5f) * kInverseSHC0,
                 (linear[2] - 0.5f) * kInverseSHC0}};
}

Float3 SplatScenePoint::Color::linearFloat256Value() const {
  if (const auto* c = std::get_if<LinearFloat256>(&value_)) return c->value;
  // Bytes skip the linear step, which would turn 128 into 128 / 255 x 256, about 128.5.
  if (const auto* c = std::get_if<LinearUInt8>(&value_)) {
    return {static_cast<float>(c->value[0]), static_cast<float>(c->value[1]), static_cast<float>(c->value[2])};
  }
  const Float3 linear = linearFloatValue();
  return {linear[0] * 256.0f, linear[1] * 256.0f, linear[2] * 256.0f};
}

Byte3 SplatScenePoint::Color::linearUInt8Value() const {
  if (const auto* c = std::get_if<LinearUInt8>(&value_)) return c->value;
  const Float3 v = linearFloat256Value();
  return {byteOf256(v[0]), byteOf256(v[1]), byteOf256(v[2])};
}

float SplatScenePoint::Opacity::linearFloatValue() const {
  return std::visit(Overloaded{
                        [](const LogitFloat& o) { return sigmoid(o.value); },
                        [](const LinearFloat& o) { return o.value; },
                        [](const LinearUInt8& o) { return static_cast<float>(o.value) / 255.0f; },
                    },
                    value_);
}

// A byte is read at the middle of its 1/256 step, which keeps p between 1/512 and 511/512 and the
// logit finite: byte 0 gives -ln 511.
float SplatScenePoint::Opacity::logitFloatValue() const {
  return std::visit(Overloaded{
                        [](const LogitFloat& o) { return o.value; },
                        [](const LinearFloat& o) { return logit(o.value); },
                        [](const LinearUInt8& o) { return logit((static_cast<float>(o.value) + 0.5f) / 256.0f); },
                    },
                    value_);
}

// Logit 0 gives 0.5 x 256 = 128; a probability of 1 gives 256, which byteOf256 holds at 255.
std::uint8_t SplatScenePoint::Opacity::linearUInt8Value() const {
  return std::visit(Overloaded{
                        [](const LogitFloat& o) { return byteOf256(sigmoid(o.value) * 256.0f); },
                        [](const LinearFloat& o) { return byteOf256(o.value * 256.0f); },
                        [](const LinearUInt8& o) { return o.value; },
                    },
                    value_);
}

Float3 SplatScenePoint::Scale::linearFloatValue() const {
  if (const auto* s = std::get_if<Exponent>(&value_)) {
    return map3(s->value, [](float x) { return std::exp(x); });
  }
  return std::get<LinearFloat>(value_).value;
}

Float3 SplatScenePoint::Scale::exponentValue() const {
  if (const auto* s = std::get_if<LinearFloat>(&value_)) {
    // A scale of 0 becomes minus infinity and a negative one NaN; neither is filtered.
    return map3(s->value, [](float x) { return std::log(x); });
  }
  return std::get<Exponent>(value_).value;
}

}  // namespace nimbrel::splat
