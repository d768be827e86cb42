// Forward-mode derivative numbers for the reference projection: a value and its derivatives with
// respect to K inputs. The projection is written once as a template and evaluated on double (the
// forward pass) or on Dual (its exact Jacobian), so the reference's parameter gradients need no
// hand-derived formulas of their own.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>

namespace orvane::reference {

// A computation seeded with variable carries its whole gradient along: with x = variable(3, 0), x
// * x gives v = 9 and d[0] = 6.
template <std::size_t K>
struct Dual {
  double v = 0;
  std::array<double, K> d{};

  Dual() = default;
  Dual(double value) : v(value) {}  // NOLINT: constants mix freely with duals
  // slot must be below K and is not checked. Each input needs a slot of its own, or the
  // derivatives of two inputs add up.
  static Dual variable(double value, std::size_t slot) {
    Dual x(value);
    x.d[slot] = 1;
    return x;
  }
};

template <std::size_t K>
Dual<K> operator+(const Dual<K>& a, const Dual<K>& b) {
  Dual<K> r(a.v + b.v);
  for (std::size_t i = 0; i < K; ++i) r.d[i] = a.d[i] + b.d[i];
  return r;
}
template <std::size_t K>
Dual<K> operator-(const Dual<K>& a, const Dual<K>& b) {
  Dual<K> r(a.v - b.v);
  for (std::size_t i = 0; i < K; ++i) r.d[i] = a.d[i] - b.d[i];
  return r;
}
template <std::size_t K>
Dual<K> operator-(const Dual<K>& a) {
  Dual<K> r(-a.v);
  for (std::size_t i = 0; i < K; ++i) r.d[i] = -a.d[i];
  return r;
}
template <std::size_t K>
Dual<K> operator*(const Dual<K>& a, const Dual<K>& b) {
  Dual<K> r(a.v * b.v);
  for (std::size_t i = 0; i < K; ++i) r.d[i] = a.d[i] * b.v + a.v * b.d[i];
  return r;
}
template <std::size_t K>
Dual<K> operator/(const Dual<K>& a, const Dual<K>& b) {
  Dual<K> r(a.v / b.v);
  // Uses the quotient already in r: (a / b)' = (a' - r b') / b. With a = 6, a' = 1 and a constant
  // b = 2 this is 0.5.
  for (std::size_t i = 0; i < K; ++i) r.d[i] = (a.d[i] - r.v * b.d[i]) / b.v;
  return r;
}
// Template deduction ignores implicit conversions, so a Dual mixed with a plain number needs these
// overloads; for two Duals the versions above are more specialised and win.
template <std::size_t K, typename S>
Dual<K> operator+(const Dual<K>& a, S b) { return a + Dual<K>(double(b)); }
template <std::size_t K, typename S>
Dual<K> operator+(S a, const Dual<K>& b) { return Dual<K>(double(a)) + b; }
template <std::size_t K, typename S>
Dual<K> operator-(const Dual<K>& a, S b) { return a - Dual<K>(double(b)); }
template <std::size_t K, typename S>
Dual<K> operator-(S a, const Dual<K>& b) { return Dual<K>(double(a)) - b; }
template <std::size_t K, typename S>
Dual<K> operator*(const Dual<K>& a, S b) { return a * Dual<K>(double(b)); }
template <std::size_t K, typename S>
Dual<K> operator*(S a, const Dual<K>& b) { return Dual<K>(double(a)) * b; }
template <std::size_t K, typename S>
Dual<K> operator/(const Dual<K>& a, S b) { return a / Dual<K>(double(b)); }
template <std::size_t K, typename S>
Dual<K> operator/(S a, const Dual<K>& b) { return Dual<K>(double(a)) / b; }

// The chain rule for a function of one argument: the caller passes the function's value and its
// derivative, both taken at a.v.
template <std::size_t K>
Dual<K> chain(const Dual<K>& a, double value, double derivative) {
  Dual<K> r(value);
  for (std::size_t i = 0; i < K; ++i) r.d[i] = derivative * a.d[i];
  return r;
}
template <std::size_t K>
Dual<K> sqrt(const Dual<K>& a) {
  const double s = std::sqrt(a.v);
  return chain(a, s, 0.5 / s);
}
template <std::size_t K>
Dual<K> exp(const Dual<K>& a) {
  const double e = std::exp(a.v);
  return chain(a, e, e);
}
template <std::size_t K>
Dual<K> log(const Dual<K>& a) { return chain(a, std::log(a.v), 1.0 / a.v); }

// A double brings no namespace along for name lookup, so these let the same unqualified calls in
// the projection template compile for double too.
inline double sqrt(double a) { return std::sqrt(a); }
inline double exp(double a) { return std::exp(a); }
inline double log(double a) { return std::log(a); }

// Branches in the templates test value(x), so the double and the Dual evaluation take the same
// path for the same input.
template <std::size_t K>
double value(const Dual<K>& a) { return a.v; }
inline double value(double a) { return a; }

}  // namespace orvane::reference
