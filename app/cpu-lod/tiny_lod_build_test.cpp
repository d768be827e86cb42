#include "app/cpu-lod/tiny_lod_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "app/cpu-lod/tiny_lod_tree.h"

namespace nimbrel {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Record {
  float position[3];
  std::uint16_t rgba[4];
  std::uint16_t cov[6];
};
static_assert(sizeof(Record) == 32);

struct Node16 {
  std::uint16_t center[3];
  std::uint16_t size;
  std::uint16_t childCount;
  std::uint16_t reserved;
  std::uint32_t childStart;
};
static_assert(sizeof(Node16) == 16);

Record splat(std::array<float, 3> p, float opacity, std::array<float, 6> cov,
             std::array<float, 3> rgb = {0.5f, 0.25f, 0.125f}) {
  Record r{};
  std::copy(p.begin(), p.end(), r.position);
  for (int a = 0; a < 3; ++a) r.rgba[a] = tinyLodFloatToHalf(rgb[a]);
  r.rgba[3] = tinyLodFloatToHalf(opacity);
  for (int a = 0; a < 6; ++a) r.cov[a] = tinyLodFloatToHalf(cov[a]);
  return r;
}

Record sphere(std::array<float, 3> p, float variance, float opacity = 0.8f) {
  return splat(p, opacity, {variance, 0, 0, variance, 0, variance});
}

// Owns a result record for the length of a test.
struct Result {
  TinyLodOutput out{};
  std::int32_t status = -1;
  ~Result() { tiny_lod_output_free(&out); }
  const Record* splats() const { return static_cast<const Record*>(out.splats); }
  const Node16* nodes() const { return static_cast<const Node16*>(out.nodes); }
};

void build(Result& r, const std::vector<Record>& in, float base = 1.5f, float limit = 250.0f,
           const std::vector<std::uint16_t>* sh = nullptr, std::uint32_t coefficients = 0) {
  r.status = tiny_lod_build_cpu(in.data(), static_cast<std::uint32_t>(in.size()), 32,
                                sh ? sh->data() : nullptr, coefficients, &r.out, base, limit);
}

bool isZero(const TinyLodOutput& o) {
  return !o.splats && !o.nodes && !o.sh && o.splat_bytes == 0 && o.node_count == 0 && o.sh_count == 0 &&
         o.count == 0;
}

// Sorted eigenvalues of a symmetric 3x3 matrix by Jacobi rotations in double precision.
std::array<double, 3> jacobiEigenvalues(const std::array<float, 6>& c) {
  double a[3][3] = {{c[0], c[1], c[2]}, {c[1], c[3], c[4]}, {c[2], c[4], c[5]}};
  for (int sweep = 0; sweep < 100; ++sweep) {
    for (int p = 0; p < 3; ++p) {
      for (int q = p + 1; q < 3; ++q) {
        if (std::fabs(a[p][q]) < 1e-300) continue;
        const double theta = (a[q][q] - a[p][p]) / (2 * a[p][q]);
        const double t = (theta >= 0 ? 1 : -1) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double cs = 1 / std::sqrt(t * t + 1), sn = t * cs;
        for (int k = 0; k < 3; ++k) {
          const double akp = a[k][p], akq = a[k][q];
          a[k][p] = cs * akp - sn * akq;
          a[k][q] = sn * akp + cs * akq;
        }
        for (int k = 0; k < 3; ++k) {
          const double apk = a[p][k], aqk = a[q][k];
          a[p][k] = cs * apk - sn * aqk;
          a[q][k] = sn * apk + cs * aqk;
        }
      }
    }
  }
  std::array<double, 3> e{a[0][0], a[1][1], a[2][2]};
  std::sort(e.begin(), e.end());
  return e;
}

// A random covariance R diag(s^2) R^T in the single precision the halves would carry.
std::array<float, 6> randomCovariance(std::mt19937& rng) {
  std::uniform_real_distribution<float> scale(0.001f, 3.0f), angle(-3.14159f, 3.14159f);
  const double s[3] = {scale(rng), scale(rng), scale(rng)};
  const double ax = angle(rng), ay = angle(rng), az = angle(rng);
  const double cx = std::cos(ax), sx = std::sin(ax), cy = std::cos(ay), sy = std::sin(ay), cz = std::cos(az),
               sz = std::sin(az);
  const double r[3][3] = {{cy * cz, -cy * sz, sy},
                          {sx * sy * cz + cx * sz, -sx * sy * sz + cx * cz, -sx * cy},
                          {-cx * sy * cz + sx * sz, cx * sy * sz + sx * cz, cx * cy}};
  double m[3][3] = {};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) m[i][j] += r[i][k] * s[k] * s[k] * r[j][k];
  return {float(m[0][0]), float(m[0][1]), float(m[0][2]), float(m[1][1]), float(m[1][2]), float(m[2][2])};
}

TEST(TinyLodMath, ClosedFormEigenvaluesMatchADoublePrecisionReference) {
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const std::array<float, 6> cov = randomCovariance(rng);
    std::array<float, 3> e = tinyLodEigenvalues(cov);
    std::sort(e.begin(), e.end());
    const std::array<double, 3> ref = jacobiEigenvalues(cov);
    // Near-equal eigenvalues put acos next to +-1, where single precision keeps about half its
    // digits: the bound is relative to the largest eigenvalue.
    const double tolerance = 5e-4 * std::max({std::fabs(ref[0]), std::fabs(ref[2]), 1e-6});
    for (int k = 0; k < 3; ++k) ASSERT_NEAR(e[k], ref[k], tolerance) << "case " << i;
  }
}

TEST(TinyLodMath, DiagonalCovarianceGivesItsDiagonalInPlace) {
  const std::array<float, 3> e = tinyLodEigenvalues({0.25f, 0, 0, 4.0f, 0, 1.0f});
  EXPECT_EQ(e, (std::array<float, 3>{0.25f, 4.0f, 1.0f}));
  const std::array<float, 3> tiny = tinyLodEigenvalues({1.0f, 1e-11f, 0, 2.0f, 0, 3.0f});
  EXPECT_EQ(tiny, (std::array<float, 3>{1.0f, 2.0f, 3.0f}));
}

TEST(TinyLodMath, ThomsenAreaOfSpheresDisksAndDegenerateAxes) {
  EXPECT_NEAR(tinyLodArea(1, 1, 1), 4 * std::numbers::pi, 1e-5);
  EXPECT_NEAR(tinyLodArea(2, 2, 2), 16 * std::numbers::pi, 1e-4);
  // A flat disk of radius 1 has area 2 pi on each side; the approximation is within about 1%.
  EXPECT_NEAR(tinyLodArea(1, 1, 0), 2 * std::numbers::pi, 0.015 * 2 * std::numbers::pi);
  // A prolate spheroid a = 2, b = c = 1: exact area 21.4784.
  EXPECT_NEAR(tinyLodArea(2, 1, 1), 21.4784, 0.0125 * 21.4784);
  // Axes below 1e-5 count as 1e-5, so a point still has a positive area.
  EXPECT_EQ(tinyLodArea(0, 0, 0), tinyLodArea(1e-5f, 1e-5f, 1e-5f));
  EXPECT_GT(tinyLodArea(0, 0, 0), 0.0f);
}

TEST(TinyLodMath, OutputOpacitySqueezesValuesAboveOne) {
  struct Case {
    float in, out;
  };
  const Case cases[] = {{0.0f, 0.0001f}, {-3.0f, 0.0001f}, {0.5f, 0.5f}, {1.0f, 1.0f},
                        {1.6f, 1.0f + 0.25f * (std::sqrt(1.0f + 2.7182817f * std::log(1.6f)) - 1.0f)},
                        {1000.0f, 1.0f + 0.25f * (std::sqrt(1.0f + 2.7182817f * std::log(1000.0f)) - 1.0f)},
                        {1e30f, 2.0f}};
  for (const Case& c : cases) EXPECT_FLOAT_EQ(tinyLodOutputOpacity(c.in), c.out) << c.in;
  EXPECT_EQ(tinyLodOpacityBoost(0.9f), 1.0f);
  EXPECT_FLOAT_EQ(tinyLodOpacityBoost(std::exp(1.0f)), std::sqrt(2.7182817f + 1.0f));
}

double halfValueReference(std::uint16_t h) {
  const int e = (h >> 10) & 0x1F, m = h & 0x3FF;
  const double v = e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25);
  return (h & 0x8000) ? -v : v;
}

TEST(TinyLodHalf, EveryHalfWidensExactlyAndComesBackUnchanged) {
  for (std::uint32_t h = 0; h < 65536; ++h) {
    const auto bits = static_cast<std::uint16_t>(h);
    const float f = tinyLodHalfToFloat(bits);
    const bool nan = (h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0;
    const bool inf = (h & 0x7FFF) == 0x7C00;
    if (nan) {
      ASSERT_TRUE(std::isnan(f)) << h;
      ASSERT_EQ(tinyLodFloatToHalf(f), (h & 0x8000) | 0x7C00) << h;  // NaN becomes infinity
      continue;
    }
    if (inf) {
      ASSERT_TRUE(std::isinf(f)) << h;
    } else {
      ASSERT_EQ(double(f), halfValueReference(bits)) << h;
    }
    ASSERT_EQ(std::signbit(f), (h & 0x8000) != 0) << h;
    ASSERT_EQ(tinyLodFloatToHalf(f), bits) << h;
  }
}

// Rounds |x| to the half grid in double precision, ties away from zero (or to even).
double roundedHalfReference(float x, bool tiesToEven = false) {
  const double a = std::fabs(double(x));
  double r;
  if (a >= 65520.0 || std::isnan(x)) {
    r = std::numeric_limits<double>::infinity();
  } else if (a < std::ldexp(1.0, -25)) {
    r = 0;
  } else {
    const int e = std::max(std::ilogb(a), -14);
    const double ulp = std::ldexp(1.0, e - 10);
    r = (tiesToEven ? std::nearbyint(a / ulp) : std::round(a / ulp)) * ulp;
  }
  return std::signbit(x) ? -r : r;
}

TEST(TinyLodHalf, FloatsRoundToNearestWithTiesAwayFromZero) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::uint32_t> anyBits;
  std::uniform_real_distribution<float> exponent(-30.0f, 17.0f);
  for (int i = 0; i < 400000; ++i) {
    float x;
    if (i % 2 == 0) {
      const std::uint32_t bits = anyBits(rng);
      std::memcpy(&x, &bits, sizeof x);
    } else {
      x = std::exp2(exponent(rng)) * (i % 4 == 1 ? 1.0f : -1.0f);
    }
    const std::uint16_t h = tinyLodFloatToHalf(x);
    ASSERT_EQ(double(tinyLodHalfToFloat(h)), roundedHalfReference(x)) << x;
    ASSERT_EQ((h & 0x8000) != 0, std::signbit(x)) << x;
  }
  struct Case {
    float in;
    std::uint16_t out;
  };
  const Case cases[] = {
      {1.0f + std::ldexp(1.0f, -11), 0x3C01},        // tie between 1 and its successor: away
      {std::ldexp(1.0f, -25), 0x0001},               // the smallest subnormal's half-way point
      {std::nextafter(std::ldexp(1.0f, -25), 0.0f), 0x0000},
      {std::ldexp(3.0f, -25), 0x0002},               // subnormal tie: away
      {std::ldexp(1.0f, -14) - std::ldexp(1.0f, -26), 0x0400},  // carry into the first normal
      {65504.0f, 0x7BFF},
      {std::nextafter(65520.0f, 0.0f), 0x7BFF},
      {65520.0f, 0x7C00},
      {-65520.0f, 0xFC00},
      {-0.0f, 0x8000},
      {-kNaN, 0xFC00},
  };
  for (const Case& c : cases) EXPECT_EQ(tinyLodFloatToHalf(c.in), c.out) << c.in;
}

TEST(TinyLodHalf, TheFallbacksConversionRoundsTiesToEvenAndKeepsNaN) {
  std::mt19937 rng(13);
  std::uniform_int_distribution<std::uint32_t> anyBits;
  for (int i = 0; i < 400000; ++i) {
    const std::uint32_t bits = anyBits(rng);
    float x;
    std::memcpy(&x, &bits, sizeof x);
    const std::uint16_t h = tinyLodFloatToHalfNearestEven(x);
    if (std::isnan(x)) {
      ASSERT_TRUE(std::isnan(tinyLodHalfToFloat(h))) << x;
      continue;
    }
    ASSERT_EQ(double(tinyLodHalfToFloat(h)), roundedHalfReference(x, true)) << x;
  }
  for (std::uint32_t h = 0; h < 65536; ++h) {
    const float f = tinyLodHalfToFloat(static_cast<std::uint16_t>(h));
    if (std::isnan(f)) continue;
    ASSERT_EQ(tinyLodFloatToHalfNearestEven(f), h);
  }
  EXPECT_EQ(tinyLodFloatToHalfNearestEven(1.0f + std::ldexp(1.0f, -11)), 0x3C00);  // tie to even: down
  EXPECT_EQ(tinyLodFloatToHalfNearestEven(std::ldexp(1.0f, -25)), 0x0000);
  EXPECT_EQ(tinyLodFloatToHalfNearestEven(std::ldexp(3.0f, -25)), 0x0002);
}

TEST(TinyLodBuild, RejectsBadArgumentsWithAZeroedRecord) {
  const std::vector<Record> two = {sphere({0, 0, 0}, 0.01f), sphere({1, 0, 0}, 0.01f)};
  EXPECT_EQ(tiny_lod_build_cpu(two.data(), 2, 32, nullptr, 0, nullptr, 1.5f, 250.0f), TINY_LOD_NULL_OUTPUT);
  struct Case {
    const void* splats;
    std::uint32_t count, stride;
    float base;
  };
  const Case cases[] = {{nullptr, 2, 32, 1.5f}, {two.data(), 1, 32, 1.5f}, {two.data(), 2, 31, 1.5f},
                        {two.data(), 2, 32, 1.0f}, {two.data(), 2, 32, 0.5f}, {two.data(), 2, 32, kNaN}};
  for (const Case& c : cases) {
    TinyLodOutput out;
    std::memset(&out, 0xAB, sizeof out);
    EXPECT_EQ(tiny_lod_build_cpu(c.splats, c.count, c.stride, nullptr, 0, &out, c.base, 250.0f),
              TINY_LOD_INVALID_INPUT);
    EXPECT_TRUE(isZero(out));
  }
}

TEST(TinyLodBuild, TwoSplatsFarApartGiveARootWithTwoChildren) {
  const std::vector<Record> in = {sphere({-40, 3, 7}, 0.01f), sphere({55, -9, 2}, 0.04f)};
  Result r;
  build(r, in);
  ASSERT_EQ(r.status, TINY_LOD_OK);
  ASSERT_EQ(r.out.count, 3u);
  EXPECT_EQ(r.out.node_count, 3u);
  EXPECT_EQ(r.out.splat_bytes, 96u);
  EXPECT_EQ(r.out.sh, nullptr);
  EXPECT_EQ(r.out.sh_count, 0u);
  EXPECT_EQ(r.nodes()[0].childCount, 2);
  EXPECT_EQ(r.nodes()[0].childStart, 1u);
  for (int k : {1, 2}) EXPECT_EQ(r.nodes()[k].childCount, 0);
  // The leaves are the inputs, bit for bit.
  std::vector<int> found;
  for (int k : {1, 2})
    for (int i : {0, 1})
      if (std::memcmp(&r.splats()[k], &in[i], 32) == 0) found.push_back(i);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<int>{0, 1}));
}

TEST(TinyLodBuild, ScenesWithoutASingleRootOrWithTooFewLeavesFail) {
  Result far;
  build(far, {sphere({-1e30f, 0, 0}, 1e-6f), sphere({1e30f, 0, 0}, 1e-6f)}, 1.1f);
  EXPECT_EQ(far.status, TINY_LOD_NO_SINGLE_ROOT);
  EXPECT_TRUE(isZero(far.out));

  Result fewer;
  build(fewer, {sphere({0, 0, 0}, 0.01f), splat({1, 0, 0}, 0.5f, {1, 300, 0, 1, 0, 1})});
  EXPECT_EQ(fewer.status, TINY_LOD_TOO_FEW_LEAVES);
  EXPECT_TRUE(isZero(fewer.out));
}

TEST(TinyLodBuild, CovarianceLimitDropsLargeSplatsUnlessDisabled) {
  const std::vector<Record> in = {sphere({0, 0, 0}, 0.01f), sphere({1, 0, 0}, 0.01f), sphere({0, 2, 0}, 300.0f),
                                  splat({0, 0, 3}, 0.5f, {1, -251, 0, 1, 0, 1})};
  Result limited;
  build(limited, in);
  ASSERT_EQ(limited.status, TINY_LOD_OK);
  EXPECT_EQ(limited.out.count, 3u);
  for (float limit : {0.0f, -1.0f, kNaN, std::numeric_limits<float>::infinity()}) {
    Result open;
    build(open, in, 1.5f, limit);
    ASSERT_EQ(open.status, TINY_LOD_OK) << limit;
    std::size_t leaves = 0;
    for (std::size_t k = 0; k < open.out.count; ++k) leaves += open.nodes()[k].childCount == 0;
    EXPECT_EQ(leaves, 4u) << limit;
  }
}

TEST(TinyLodBuild, CoincidentSplatsMergeIntoOneOpacityPreservingParent) {
  // Two equal unit spheres at one point: weights 0.8 x 4 pi each over a unit-sphere area gives
  // opacity 1.6, which the output squeezes above 1.
  const std::vector<Record> in = {sphere({1, 2, 3}, 1.0f), sphere({1, 2, 3}, 1.0f)};
  Result r;
  build(r, in);
  ASSERT_EQ(r.status, TINY_LOD_OK);
  ASSERT_EQ(r.out.count, 3u);
  const Record& root = r.splats()[0];
  EXPECT_EQ(root.position[0], 1.0f);
  EXPECT_EQ(root.position[2], 3.0f);
  const float expected = 1.0f + 0.25f * (std::sqrt(1.0f + 2.7182817f * std::log(tinyLodHalfToFloat(in[0].rgba[3]) * 2)) - 1.0f);
  EXPECT_NEAR(tinyLodHalfToFloat(root.rgba[3]), expected, 1e-3);
  EXPECT_NEAR(tinyLodHalfToFloat(root.cov[0]), 1.0f, 1e-3);
  EXPECT_EQ(tinyLodHalfToFloat(root.cov[1]), 0.0f);
  // Feature size of the root: 2 sigma, widened by the opacity above 1.
  const float size = 2.0f * tinyLodOpacityBoost(0.79980469f * 2);
  EXPECT_NEAR(tinyLodHalfToFloat(r.nodes()[0].size), size, 4e-3);
}

TEST(TinyLodBuild, LargeGroupsKeepTheirStartAndCapTheirCount) {
  std::vector<Record> in(70000, sphere({0.5f, 0.5f, 0.5f}, 0.01f));
  Result r;
  build(r, in);
  ASSERT_EQ(r.status, TINY_LOD_OK);
  ASSERT_EQ(r.out.count, 70001u);
  EXPECT_EQ(r.nodes()[0].childCount, 65535);
  EXPECT_EQ(r.nodes()[0].childStart, 1u);
}

// Checks the packed shape: root first, each node's children one run after it, every non-root
// node the child of exactly one parent, the leaves the kept inputs.
void expectValidTree(const Result& r, const std::vector<Record>& in) {
  const std::size_t m = r.out.count;
  std::vector<int> parents(m, 0);
  std::size_t leaves = 0;
  for (std::size_t k = 0; k < m; ++k) {
    const Node16& n = r.nodes()[k];
    ASSERT_EQ(n.reserved, 0);
    if (n.childCount == 0) {
      ++leaves;
      continue;
    }
    ASSERT_GT(n.childStart, k);
    ASSERT_LE(n.childStart + std::size_t{n.childCount}, m);
    for (std::uint32_t c = n.childStart; c < n.childStart + n.childCount; ++c) ++parents[c];
    const float opacity = tinyLodHalfToFloat(r.splats()[k].rgba[3]);
    ASSERT_GE(opacity, 0.0001f);
    ASSERT_LE(opacity, 2.0f);
    // A parent's centre is a convex combination of its children's.
    for (int a = 0; a < 3; ++a) {
      float lo = INFINITY, hi = -INFINITY;
      for (std::uint32_t c = n.childStart; c < n.childStart + n.childCount; ++c) {
        lo = std::min(lo, r.splats()[c].position[a]);
        hi = std::max(hi, r.splats()[c].position[a]);
      }
      ASSERT_GE(r.splats()[k].position[a], lo - 1e-3f * (1 + std::fabs(lo)));
      ASSERT_LE(r.splats()[k].position[a], hi + 1e-3f * (1 + std::fabs(hi)));
    }
  }
  EXPECT_EQ(parents[0], 0);
  for (std::size_t k = 1; k < m; ++k) ASSERT_EQ(parents[k], 1) << k;
  EXPECT_EQ(leaves, in.size());
}

TEST(TinyLodBuild, RandomScenesGiveValidTreesWithReorderedSh) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> pos(-20.0f, 20.0f), opacity(0.01f, 1.0f);
    const std::size_t n = 3000 * seed;
    std::vector<Record> in;
    for (std::size_t i = 0; i < n; ++i) {
      const std::array<float, 6> cov = randomCovariance(rng);
      in.push_back(splat({pos(rng), pos(rng), pos(rng)}, opacity(rng), cov));
    }
    constexpr std::uint32_t kCoefficients = 9;
    std::vector<std::uint16_t> sh(n * kCoefficients);
    for (std::size_t i = 0; i < sh.size(); ++i) sh[i] = tinyLodFloatToHalf(float(i % 97) / 97.0f - 0.5f);
    Result r;
    build(r, in, 1.5f, 250.0f, &sh, kCoefficients);
    ASSERT_EQ(r.status, TINY_LOD_OK);
    ASSERT_EQ(r.out.sh_count, r.out.count * kCoefficients);
    expectValidTree(r, in);
    // Every leaf carries its own input's SH; positions are unique here, so they name the input.
    for (std::size_t k = 0; k < r.out.count; ++k) {
      if (r.nodes()[k].childCount != 0) continue;
      const auto at = std::find_if(in.begin(), in.end(), [&](const Record& s) {
        return std::memcmp(s.position, r.splats()[k].position, 12) == 0;
      });
      ASSERT_NE(at, in.end());
      ASSERT_EQ(std::memcmp(&*at, &r.splats()[k], 32), 0);
      const std::size_t i = std::size_t(at - in.begin());
      ASSERT_EQ(std::memcmp(&sh[i * kCoefficients], &r.out.sh[k * kCoefficients], 2 * kCoefficients), 0);
    }
  }
}

TEST(TinyLodBuild, LongerStridesReadOnlyTheFirst32Bytes) {
  std::vector<Record> in = {sphere({0, 0, 0}, 0.01f), sphere({3, 0, 0}, 0.02f), sphere({0, 5, 0}, 0.03f)};
  std::vector<unsigned char> wide(in.size() * 48, 0x7F);
  for (std::size_t i = 0; i < in.size(); ++i) std::memcpy(&wide[i * 48], &in[i], 32);
  Result narrow, strided;
  build(narrow, in);
  strided.status = tiny_lod_build_cpu(wide.data(), 3, 48, nullptr, 0, &strided.out, 1.5f, 250.0f);
  ASSERT_EQ(strided.status, TINY_LOD_OK);
  ASSERT_EQ(strided.out.count, narrow.out.count);
  EXPECT_EQ(strided.out.splat_bytes, narrow.out.count * 48);
  const auto* bytes = static_cast<const unsigned char*>(strided.out.splats);
  for (std::size_t k = 0; k < narrow.out.count; ++k)
    EXPECT_EQ(std::memcmp(bytes + k * 48, &narrow.splats()[k], 32), 0);
  EXPECT_EQ(std::memcmp(strided.out.nodes, narrow.out.nodes, 16 * narrow.out.count), 0);
}

TEST(TinyLodFallback, KeepsEverySplatWhereTheNativeLimitLeavesTooFew) {
  const std::vector<Record> in = {sphere({0, 0, 0}, 0.01f), splat({1, 0, 0}, 0.5f, {1, 300, 0, 1, 0, 1})};
  Result native, fallback;
  build(native, in);
  EXPECT_EQ(native.status, TINY_LOD_TOO_FEW_LEAVES);
  fallback.status = tinyLodBuildFallback(in.data(), 2, nullptr, 0, &fallback.out, 1.5f);
  ASSERT_EQ(fallback.status, TINY_LOD_OK);
  EXPECT_EQ(fallback.out.count, 3u);
  EXPECT_EQ(fallback.nodes()[0].childCount, 2);
  // A base of 1 or less is raised to 1.1 rather than refused.
  Result low;
  low.status = tinyLodBuildFallback(in.data(), 2, nullptr, 0, &low.out, 0.5f);
  EXPECT_EQ(low.status, TINY_LOD_OK);
  Result bad;
  EXPECT_EQ(tinyLodBuildFallback(nullptr, 2, nullptr, 0, &bad.out, 1.5f), TINY_LOD_INVALID_INPUT);
  EXPECT_TRUE(isZero(bad.out));
}

TEST(TinyLodFallback, BuildsValidTreesAndIsDeterministicOnTies) {
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> pos(-20.0f, 20.0f), opacity(0.05f, 1.0f);
  std::vector<Record> in;
  for (int i = 0; i < 4000; ++i) in.push_back(splat({pos(rng), pos(rng), pos(rng)}, opacity(rng), randomCovariance(rng)));
  Result fallback;
  fallback.status = tinyLodBuildFallback(in.data(), static_cast<std::uint32_t>(in.size()), nullptr, 0, &fallback.out, 1.5f);
  ASSERT_EQ(fallback.status, TINY_LOD_OK);
  expectValidTree(fallback, in);
  // Equal splats at two far points: equal sizes keep input order, so two builds agree byte for byte.
  std::vector<Record> ties;
  for (int i = 0; i < 6; ++i) ties.push_back(sphere({i < 3 ? -50.0f : 50.0f, 0, 0}, 0.01f));
  for (int i = 0; i < 6; ++i) ties[i].rgba[0] = tinyLodFloatToHalf(0.1f * float(i + 1));
  Result first, second;
  first.status = tinyLodBuildFallback(ties.data(), 6, nullptr, 0, &first.out, 1.5f);
  second.status = tinyLodBuildFallback(ties.data(), 6, nullptr, 0, &second.out, 1.5f);
  ASSERT_EQ(first.status, TINY_LOD_OK);
  ASSERT_EQ(first.out.splat_bytes, second.out.splat_bytes);
  EXPECT_EQ(std::memcmp(first.out.splats, second.out.splats, first.out.splat_bytes), 0);
}

TEST(TinyLodLeaves, RecordsHoldTheLeafValuesInTheirWordsAndZeroElsewhere) {
  // Opacity 0 is raised; negative variances become 0; variances 4, 1, 0.25 give a deviation of 2.
  std::vector<Record> in = {splat({1, -2, 3}, 0.0f, {4, 0, 0, -1, 0, 0.25f}, {0.5f, 0.25f, 1.0f}),
                            splat({0, 0, 0}, 2.0f, {-0.5f, 0.125f, 0, 1, 0, -3})};
  const std::vector<std::byte> records = tinyLodLeafRecords(in.data(), 2);
  ASSERT_EQ(records.size(), 2u * 112);
  std::array<float, 28> w;
  std::memcpy(w.data(), records.data(), 112);
  const std::array<float, 28> first = {1, -2, 3, 0, 0, 0, 0, 0, 0.5f, 0.25f, 1.0f, 0.0001f, 4, 0, 0, 0,
                                       0, 0, 0, 0, 0, 0, 0.25f, 0, 4.0f, 0, 0, 0};
  EXPECT_EQ(w, first);
  std::memcpy(w.data(), records.data() + 112, 112);
  EXPECT_EQ(w[8 + 3], 2.0f);
  EXPECT_EQ(w[12], 0.0f);
  EXPECT_EQ(w[13], 0.125f);
  EXPECT_EQ(w[20], 1.0f);
  EXPECT_EQ(w[22], 0.0f);
  // Opacity 2 widens the feature size by sqrt(e ln 2 + 1).
  const auto e = tinyLodEigenvalues({0, 0.125f, 0, 1, 0, 0});
  const float largest = std::sqrt(std::max({e[0], e[1], e[2]}));
  EXPECT_FLOAT_EQ(w[24], 2.0f * largest * std::sqrt(2.7182817f * std::log(2.0f) + 1.0f));
}

// The fallback over leaf records builds the tree the fallback over splats builds, byte for byte,
// reading nothing but the named words of a record.
TEST(TinyLodLeaves, TheFallbackOverLeafRecordsBuildsTheSplatsTree) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> pos(-20.0f, 20.0f), opacity(0.0f, 1.5f);
  std::vector<Record> in;
  for (int i = 0; i < 3000; ++i) in.push_back(splat({pos(rng), pos(rng), pos(rng)}, opacity(rng), randomCovariance(rng)));
  const auto n = static_cast<std::uint32_t>(in.size());
  constexpr std::uint32_t kCoefficients = 9;
  std::vector<std::uint16_t> sh(in.size() * kCoefficients);
  for (std::size_t i = 0; i < sh.size(); ++i) sh[i] = tinyLodFloatToHalf(float(i % 89) / 89.0f - 0.5f);
  std::vector<std::byte> records = tinyLodLeafRecords(in.data(), n);
  for (std::size_t i = 0; i < n; ++i) {
    for (unsigned w : {3u, 4u, 7u, 15u, 16u, 19u, 23u, 25u, 27u}) {
      std::memcpy(records.data() + i * 112 + 4 * w, &kNaN, 4);
    }
  }
  Result splats, leaves;
  splats.status = tinyLodBuildFallback(in.data(), n, sh.data(), kCoefficients, &splats.out, 1.5f);
  leaves.status = tinyLodBuildFallbackFromLeaves(records.data(), n, sh.data(), kCoefficients, &leaves.out, 1.5f);
  ASSERT_EQ(splats.status, TINY_LOD_OK);
  ASSERT_EQ(leaves.status, TINY_LOD_OK);
  expectValidTree(leaves, in);
  ASSERT_EQ(leaves.out.count, splats.out.count);
  ASSERT_EQ(leaves.out.splat_bytes, splats.out.count * 32);
  EXPECT_EQ(std::memcmp(leaves.out.splats, splats.out.splats, splats.out.splat_bytes), 0);
  EXPECT_EQ(std::memcmp(leaves.out.nodes, splats.out.nodes, 16 * splats.out.count), 0);
  ASSERT_EQ(leaves.out.sh_count, splats.out.sh_count);
  EXPECT_EQ(std::memcmp(leaves.out.sh, splats.out.sh, 2 * splats.out.sh_count), 0);

  Result bad;
  EXPECT_EQ(tinyLodBuildFallbackFromLeaves(nullptr, 2, nullptr, 0, &bad.out, 1.5f), TINY_LOD_INVALID_INPUT);
  EXPECT_EQ(tinyLodBuildFallbackFromLeaves(records.data(), 1, nullptr, 0, &bad.out, 1.5f), TINY_LOD_INVALID_INPUT);
  EXPECT_EQ(tinyLodBuildFallbackFromLeaves(records.data(), 2, nullptr, 0, nullptr, 1.5f), TINY_LOD_NULL_OUTPUT);
  EXPECT_TRUE(isZero(bad.out));
}

TEST(TinyLodBuild, FreeZeroesTheRecordAndAcceptsNull) {
  Result r;
  build(r, {sphere({0, 0, 0}, 0.01f), sphere({1, 0, 0}, 0.01f)});
  ASSERT_EQ(r.status, TINY_LOD_OK);
  tiny_lod_output_free(&r.out);
  EXPECT_TRUE(isZero(r.out));
  tiny_lod_output_free(&r.out);
  tiny_lod_output_free(nullptr);
}

}  // namespace
}  // namespace nimbrel
