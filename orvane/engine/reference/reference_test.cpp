/*
 * Checks the CPU reference step against closed forms, hand-computed values and central
 * differences. The small helpers build a camera and append splats from plain colours and
 * opacities, so each test can state its expected result in ordinary units. The forward tests run
 * projection, depth sort, tile lists and compositing in that order, since each stage consumes the
 * previous one's output. The gradient tests instead perturb one input at a time and compare the
 * slope of the loss with the analytic gradient. The remaining tests cover the loss, Adam, the
 * noise generator and the refinement statistics in isolation.
 */
#include "orvane/engine/reference/reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace orvane::reference {
namespace {

// An identity camera at the origin looking down +z, W x H pixels, focal f, centred principal point.
View cameraView(std::uint32_t width, std::uint32_t height, double focal, std::uint32_t degree = 3) {
  View v;
  v.width = width, v.height = height;
  v.focalX = v.focalY = focal;
  // Dividing by 2.0 keeps the half pixel for odd sizes; an integer division would shift the
  // centre.
  v.principalX = width / 2.0, v.principalY = height / 2.0;
  v.shDegree = degree;
  return v;
}

// The insertion order fixes each transform row: position in 0-2, quaternion with w first in 3-6,
// log scales in 7-9. The model's shDegree is left alone, so a caller passing more than the three
// DC values must set it, and every splat of a model needs the same number of coefficients.
void addSplat(Model& m, std::array<double, 3> p, std::array<double, 4> q, std::array<double, 3> ls,
              double logit, std::vector<double> sh) {
  m.transforms.insert(m.transforms.end(), p.begin(), p.end());
  m.transforms.insert(m.transforms.end(), q.begin(), q.end());
  m.transforms.insert(m.transforms.end(), ls.begin(), ls.end());
  m.opacity.push_back(logit);
  m.sh.insert(m.sh.end(), sh.begin(), sh.end());
}

// Inverts colour = 0.5 + c0 * coefficient, where c0 is the constant degree-0 spherical harmonic. A
// channel of 0.9 gives 0.4 / 0.2821 = 1.418, and 0.5 gives 0, so mid grey means all-zero
// coefficients.
std::vector<double> dcColor(double r, double g, double b) {
  const double c0 = 0.28209479177387814;
  return {(r - 0.5) / c0, (g - 0.5) / c0, (b - 0.5) / c0};
}

// Needs o strictly between 0 and 1, as the ends give infinities. For example 0.9 becomes ln 9 =
// 2.197.
double logitOf(double o) { return std::log(o / (1 - o)); }

TEST(ReferenceProjection, IsotropicSplatConicClosedForm) {
  const double s = 0.05, focal = 100;
  for (double x : {0.0, 0.4}) {
    for (double z : {1.0, 2.5}) {
      Model m;
      addSplat(m, {x, 0, z}, {1, 0, 0, 0}, {std::log(s), std::log(s), std::log(s)}, 0.0, dcColor(0.5, 0.5, 0.5));
      const View view = cameraView(64, 48, focal, 0);
      const Projected p = projectSplat(m, view, 0);
      ASSERT_TRUE(p.visible) << x << " " << z;
      // Squared pixel radius of the splat before dilation: with z = 1 it is 100 * 100 * 0.0025 =
      // 25.
      const double k = focal * focal * s * s / (z * z);
      const double dilation = double(ORVANE_SCREEN_DILATION);  // 0.3 as a float
      // An off-axis splat is stretched along x by the depth term of the projection's Jacobian,
      // hence 1 + x^2/z^2. As y is 0 there is no such term in syy and no cross term. The conic is
      // the inverse of this covariance, so on the axis at z = 1 it is 1 / 25.3.
      const double sxx = k * (1 + x * x / (z * z)) + dilation, syy = k + dilation;
      EXPECT_NEAR(p.conic[0], 1 / sxx, 1e-12);
      EXPECT_NEAR(p.conic[1], 0.0, 1e-12);
      EXPECT_NEAR(p.conic[2], 1 / syy, 1e-12);
      EXPECT_NEAR(p.centre[0], 32 + focal * x / z, 1e-12);
      EXPECT_NEAR(p.centre[1], 24, 1e-12);
      EXPECT_NEAR(p.depth, z, 1e-12);
      EXPECT_NEAR(p.opacity, 0.5, 1e-12);
      // The extent reaches to where opacity * exp(-tau) falls to 1/255. For opacity 0.5 tau is ln
      // 127.5 = 4.848, giving sqrt(2 * 4.848 * 25.3) = 15.7 pixels at x = 0, z = 1.
      const double tau = std::log(255 * 0.5);
      EXPECT_NEAR(p.extent[0], std::sqrt(2 * tau * sxx), 1e-9);
      EXPECT_NEAR(p.color[0], 0.5, 1e-12);

      View mip = view;
      mip.mip = true;
      const Projected pm = projectSplat(m, mip, 0);
      // Mip mode offsets the widening by dilation with a lower opacity, scaled by the root of the
      // determinant ratio. At x = 0, z = 1 that is 25 / 25.3, so 0.5 becomes about 0.494.
      const double det0 = k * (1 + x * x / (z * z)) * k, det = sxx * syy;
      EXPECT_NEAR(pm.opacity, 0.5 * std::sqrt(det0 / det), 1e-12);
    }
  }
}

TEST(ReferenceProjection, OutOfViewCases) {
  Model m;
  addSplat(m, {0, 0, 0.005}, {1, 0, 0, 0}, {-3, -3, -3}, 0, dcColor(1, 1, 1));  // before the near plane
  addSplat(m, {0, 0, -1}, {1, 0, 0, 0}, {-3, -3, -3}, 0, dcColor(1, 1, 1));     // behind
  addSplat(m, {50, 0, 1}, {1, 0, 0, 0}, {-3, -3, -3}, 0, dcColor(1, 1, 1));     // far off to the side
  addSplat(m, {0, 0, 1}, {0, 0, 0, 0}, {-3, -3, -3}, 0, dcColor(1, 1, 1));      // zero quaternion: identity
  const auto p = projectAll(m, cameraView(32, 32, 40, 0));
  EXPECT_FALSE(p[0].visible);
  EXPECT_FALSE(p[1].visible);
  EXPECT_FALSE(p[2].visible);
  EXPECT_TRUE(p[3].visible);
}

TEST(ReferenceCompositing, SingleSplatCentrePixel) {
  // A splat exactly on the centre of pixel (16, 12): power 0 there, alpha = opacity.
  const double focal = 80, z = 2;
  // Pixel centres lie at half-integers, so the splat must project to (16.5, 12.5). Here x = 0.5 *
  // 2 / 80 = 0.0125, which projects back to 16 + 80 * 0.0125 / 2 = 16.5.
  const double x = (16.5 - 16) * z / focal, y = (12.5 - 12) * z / focal;
  for (double opacity : {0.3, 0.995}) {
    Model m;
    addSplat(m, {x, y, z}, {1, 0, 0, 0}, {-4, -4, -4}, logitOf(opacity), dcColor(0.9, 0.2, 0.4));
    View view = cameraView(32, 24, focal, 0);
    view.background = {0.1, 0.5, 0.0};
    const auto sorted = depthSorted(projectAll(m, view));
    const auto rendered = composite(sorted, tileLists(sorted, 32, 24), view);
    const double* px = &rendered.rgba[(12 * 32 + 16) * 4];
    // The second opacity, 0.995, exceeds the cap and exercises the clamp; 0.3 passes through
    // unchanged.
    const double a = std::min(opacity, double(ORVANE_ALPHA_MAX));  // 0.99 as a float
    EXPECT_NEAR(px[0], a * 0.9 + (1 - a) * 0.1, 1e-9);
    EXPECT_NEAR(px[1], a * 0.2 + (1 - a) * 0.5, 1e-9);
    EXPECT_NEAR(px[2], a * 0.4, 1e-9);
    EXPECT_NEAR(px[3], a, 1e-9);
    // The splat's extent is only about 3 pixels, so it cannot reach pixel (0, 0), whose alpha must
    // be exactly zero.
    const double* corner = &rendered.rgba[0];
    EXPECT_NEAR(corner[0], 0.1, 1e-12);  // background only
    EXPECT_EQ(corner[3], 0.0);
  }
}

TEST(ReferenceCompositing, FrontSplatCoversBackOneAndTiesSortByIndex) {
  Model m;
  addSplat(m, {0, 0, 3}, {1, 0, 0, 0}, {-1, -1, -1}, logitOf(0.9), dcColor(0, 0, 1));
  addSplat(m, {0, 0, 2}, {1, 0, 0, 0}, {-1, -1, -1}, logitOf(0.9), dcColor(1, 0, 0));
  addSplat(m, {0, 0, 2}, {1, 0, 0, 0}, {-1, -1, -1}, logitOf(0.9), dcColor(0, 1, 0));
  // Splat 0 was added first but lies deepest, so it must come last; splats 1 and 2 share depth 2
  // and keep index order.
  const auto sorted = depthSorted(projectAll(m, cameraView(16, 16, 20, 0)));
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0].index, 1u);
  EXPECT_EQ(sorted[1].index, 2u);
  EXPECT_EQ(sorted[2].index, 0u);
}

// A small random scene and target, opacities and positions chosen to stay clear of the clamps.
struct Scene {
  Model model;
  View view;
  std::vector<std::uint8_t> target;
};

// Opacities fall in 0.25 to 0.70 and base colours in 0.2 to 0.8, because a finite difference taken
// across a clamp would not match the gradient. The splat quaternions are not of unit length, so
// the gradient check also covers how projection treats their norm. Without withAlphaTarget every
// target alpha is 255.
Scene randomScene(unsigned seed, std::uint32_t degree, bool withAlphaTarget) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  Scene s;
  s.view = cameraView(24, 20, 30, degree);
  s.view.worldToCamera = {0.99, 0.05, -0.08, 0.02};
  s.view.cameraPosition = {0.05, -0.02, -0.1};
  s.view.background = {0.2, 0.3, 0.1};
  s.model.shDegree = degree;
  const std::size_t coeffs = (degree + 1) * (degree + 1);
  for (int i = 0; i < 6; ++i) {
    std::vector<double> sh = dcColor(0.2 + 0.6 * u(rng), 0.2 + 0.6 * u(rng), 0.2 + 0.6 * u(rng));
    // The first three values are the DC colour, so degree 3 adds 45 small random ones to reach 48.
    for (std::size_t k = 3; k < 3 * coeffs; ++k) sh.push_back(0.2 * (u(rng) - 0.5));
    addSplat(s.model, {0.5 * (u(rng) - 0.5), 0.4 * (u(rng) - 0.5), 1.5 + u(rng)},
             {1, 0.4 * (u(rng) - 0.5), 0.4 * (u(rng) - 0.5), 0.4 * (u(rng) - 0.5)},
             {std::log(0.08 + 0.1 * u(rng)), std::log(0.05 + 0.1 * u(rng)), std::log(0.06 + 0.1 * u(rng))},
             logitOf(0.25 + 0.45 * u(rng)), sh);
  }
  s.target.resize(std::size_t(s.view.width) * s.view.height * 4);
  for (std::size_t i = 0; i < s.target.size(); ++i)
    s.target[i] = (i % 4 == 3 && !withAlphaTarget) ? 255 : std::uint8_t(rng() % 256);
  return s;
}

// Central differences of the whole step's loss for every parameter of one group.
void expectGradientsMatch(const Scene& s, const LossSettings& settings, const char* label) {
  const StepResult step = stepWithGradients(s.model, s.view, s.target, settings);
  // Guards against a vacuous pass: at least four of the six splats must be visible. A failed
  // ASSERT leaves only this helper, and the calling test goes on to its next case.
  ASSERT_GT(step.sorted.size(), 3u) << label;
  const double h = 1e-6;
  // Pairs a parameter array, named by member pointer so the same one can be picked in each
  // perturbed copy, with its gradient. The analytic pointers refer into step, which must outlive
  // the groups.
  struct Group {
    const char* name;
    std::vector<double> Model::*array;
    const std::vector<double>* analytic;
  };
  const Group groups[] = {{"transforms", &Model::transforms, &step.gradients.transforms},
                          {"sh", &Model::sh, &step.gradients.sh},
                          {"opacity", &Model::opacity, &step.gradients.opacity}};
  for (const Group& g : groups) {
    double largest = 0;
    for (std::size_t i = 0; i < (s.model.*g.array).size(); ++i) largest = std::max(largest, std::fabs((*g.analytic)[i]));
    ASSERT_GT(largest, 0.0) << label << " " << g.name;
    for (std::size_t i = 0; i < (s.model.*g.array).size(); ++i) {
      Model plus = s.model, minus = s.model;
      (plus.*g.array)[i] += h;
      (minus.*g.array)[i] -= h;
      // Each parameter costs two full forward passes, and depth order and tile lists are rebuilt
      // in both. Six degree-3 splats have 60 + 288 + 6 = 354 parameters, hence 708 passes; keep
      // scenes small.
      const double numeric = (stepLoss(plus, s.view, s.target, settings) -
                              stepLoss(minus, s.view, s.target, settings)) / (2 * h);
      // The part scaled by the group's largest gradient gives near-zero entries an absolute
      // allowance, where a purely relative bound would fail on rounding noise.
      EXPECT_NEAR((*g.analytic)[i], numeric, 1e-6 * largest + 1e-4 * std::fabs(numeric))
          << label << " " << g.name << "[" << i << "]";
    }
  }
}

TEST(ReferenceGradients, MatchCentralDifferences) {
  LossSettings l1;
  LossSettings ssim;
  ssim.ssimWeight = 0.2;
  expectGradientsMatch(randomScene(1, 3, false), l1, "L1, degree 3");
  expectGradientsMatch(randomScene(2, 3, false), ssim, "L1+SSIM, degree 3");
  expectGradientsMatch(randomScene(3, 1, false), ssim, "L1+SSIM, degree 1");
  LossSettings transparent = ssim;
  transparent.flags = ORVANE_LOSS_MATCH_ALPHA | ORVANE_LOSS_BACKGROUND;
  transparent.alphaWeight = 0.1;
  // Equals the view background set in randomScene, so target and render are blended over the same
  // colour.
  transparent.background = {0.2, 0.3, 0.1};
  expectGradientsMatch(randomScene(4, 2, true), transparent, "transparent target");
  LossSettings masked = ssim;
  masked.flags = ORVANE_LOSS_MASKED;
  expectGradientsMatch(randomScene(5, 0, true), masked, "masked target");
  Scene mip = randomScene(6, 1, false);
  mip.view.mip = true;
  expectGradientsMatch(mip, ssim, "mip");
}

TEST(ReferenceLoss, ImageGradientMatchesCentralDifferences) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0, 1);
  // With 9 rows, fewer than the 11 SSIM taps, every row's window runs into the zero padding, so
  // border handling is covered throughout.
  const std::uint32_t W = 13, H = 9;
  std::vector<double> rendered(W * H * 4);
  std::vector<std::uint8_t> target(W * H * 4);
  for (auto& v : rendered) v = u(rng);
  for (auto& v : target) v = std::uint8_t(rng() % 256);
  LossSettings s;
  s.ssimWeight = 0.3;
  s.flags = ORVANE_LOSS_MATCH_ALPHA | ORVANE_LOSS_BACKGROUND;
  s.alphaWeight = 0.5;
  s.background = {0.7, 0.1, 0.4};
  const LossResult r = imageLoss(rendered, target, W, H, s);
  // A stride of 3 over 4 interleaved channels visits 0, 3, 2, 1 in turn, so all channels are
  // tested at a third of the cost.
  for (std::size_t i = 0; i < rendered.size(); i += 3) {
    auto plus = rendered, minus = rendered;
    plus[i] += 1e-6, minus[i] -= 1e-6;
    const double numeric =
        (imageLoss(plus, target, W, H, s).loss - imageLoss(minus, target, W, H, s).loss) / 2e-6;
    EXPECT_NEAR(r.gradient[i], numeric, 1e-7) << i;
  }
}

TEST(ReferenceLoss, PerfectRenderHasZeroLossAndLossIsNeverNegative) {
  const std::uint32_t W = 12, H = 12;
  std::vector<std::uint8_t> target(W * H * 4);
  std::mt19937 rng(3);
  for (std::size_t i = 0; i < target.size(); ++i) target[i] = i % 4 == 3 ? 255 : std::uint8_t(rng() % 256);
  std::vector<double> same(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) same[i] = target[i] / 255.0;
  LossSettings s;
  s.ssimWeight = 1.0;  // SSIM only: the case where "-lambda * SSIM" would go negative
  const LossResult perfect = imageLoss(same, target, W, H, s);
  EXPECT_NEAR(perfect.loss, 0.0, 1e-12);
  EXPECT_NEAR(perfect.ssim, 1.0, 1e-12);
  for (unsigned seed = 0; seed < 5; ++seed) {
    std::mt19937 r(seed);
    std::vector<double> noisy = same;
    // Shifts each value, alpha included, by up to 0.15 either way, so some inputs leave the 0 to 1
    // range.
    for (auto& v : noisy) v += 0.3 * (double(r() % 1000) / 1000 - 0.5);
    EXPECT_GE(imageLoss(noisy, target, W, H, s).loss, 0.0);
  }
}

TEST(ReferenceLoss, SsimMapOfEqualImagesIsOne) {
  std::vector<double> x(20 * 10);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.5 + 0.4 * std::sin(double(i));
  for (double v : ssimMap(x, x, 20, 10)) EXPECT_NEAR(v, 1.0, 1e-12);
}

TEST(ReferenceLoss, MaskedPixelsDoNotCount) {
  const std::uint32_t W = 4, H = 4;
  std::vector<std::uint8_t> target(W * H * 4, 0);
  std::vector<double> rendered(W * H * 4, 1.0);  // wrong everywhere
  LossSettings s;
  s.flags = ORVANE_LOSS_MASKED;
  EXPECT_EQ(imageLoss(rendered, target, W, H, s).loss, 0.0);  // all alpha 0: nothing counts
  target[3] = 255;                                             // one pixel counts
  // The divisor stays the full image: three channel errors of 1 over 3 * 16 gives 0.0625, not 1.
  EXPECT_NEAR(imageLoss(rendered, target, W, H, s).loss, 3.0 / (3 * W * H), 1e-12);
}

TEST(ReferenceAdam, FirstStepMovesByTheRateAgainstTheGradientSign) {
  AdamUniforms b{};
  // For step one the bias terms are 1 - beta. They cancel the moment weights, leaving g / |g|, so
  // the step size is the rate whatever the gradient's magnitude: 2.5 moves p to 0.99 and -0.01
  // moves it to 1.01.
  b.beta1 = 0.9f, b.beta2 = 0.999f, b.bias1 = 1 - 0.9f, b.bias2 = 1 - 0.999f, b.epsilon = 1e-15f;
  for (double g : {2.5, -0.01}) {
    double p = 1, m1 = 0, m2 = 0;
    adamElement(p, g, m1, m2, 0.01, b);
    EXPECT_NEAR(p, 1 - 0.01 * (g > 0 ? 1 : -1), 1e-6);
    EXPECT_NEAR(m1, 0.1 * g, 1e-7 * std::fabs(g));
  }
}

TEST(ReferenceAdam, SplatsThatDrewNothingKeepTheirTransform) {
  Model m, m1, m2;
  addSplat(m, {0, 0, 1}, {1, 0, 0, 0}, {0, 0, 0}, 0, dcColor(0.5, 0.5, 0.5));
  addSplat(m, {0, 0, 1}, {1, 0, 0, 0}, {0, 0, 0}, 0, dcColor(0.5, 0.5, 0.5));
  // Copying the model gives the moments matching array sizes before they are zeroed.
  m1 = m2 = m;
  for (Model* x : {&m1, &m2}) {
    std::fill(x->transforms.begin(), x->transforms.end(), 0.0);
    std::fill(x->sh.begin(), x->sh.end(), 0.0);
    std::fill(x->opacity.begin(), x->opacity.end(), 0.0);
  }
  ParameterGradients g{std::vector<double>(20, 1.0), std::vector<double>(6, 1.0), std::vector<double>(2, 1.0)};
  AdamUniforms b{};
  b.shCoeffCount = 1, b.beta1 = 0.9f, b.beta2 = 0.999f, b.bias1 = 0.1f, b.bias2 = 0.001f, b.epsilon = 1e-15f;
  b.lrPosition = 0.1f, b.lrRotation = 0.2f, b.lrScale = 0.3f, b.lrCoeffsDc = 0.4f, b.lrOpacity = 0.5f;
  const Model before = m;
  // Splat 0 drew five pixels and splat 1 none. With every gradient 1, each moved element shifts by
  // its own rate, which shows which rate was applied.
  adamUpdate(m, g, m1, m2, {5, 0}, b, b, b);
  // The f32 bias corrections make the first step differ from the rate by a few 1e-6.
  EXPECT_NEAR(m.transforms[0], before.transforms[0] - 0.1, 1e-5);
  // Expects 0.8, so the update does not renormalise the quaternion.
  EXPECT_NEAR(m.transforms[3], before.transforms[3] - 0.2, 1e-5);
  EXPECT_NEAR(m.transforms[9], before.transforms[9] - 0.3, 1e-5);
  for (int i = 10; i < 20; ++i) EXPECT_EQ(m.transforms[i], before.transforms[i]);
  // The skipped row's moments stay untouched too, rather than decaying or absorbing the gradient.
  EXPECT_EQ(m1.transforms[10], 0.0);
  EXPECT_NEAR(m.sh[5], before.sh[5] - 0.4, 1e-5);  // SH and opacity are dense
  EXPECT_NEAR(m.opacity[1], before.opacity[1] - 0.5, 1e-5);
}

TEST(ReferenceNoise, HashedNormalIsStandardNormalAndDeterministic) {
  double sum = 0, squares = 0;
  const int n = 200000;
  for (int i = 0; i < n; ++i) {
    const double v = hashedNormal(17, std::uint32_t(i));
    sum += v, squares += v * v;
  }
  // With 200000 samples the standard error of the mean is about 0.0022, so 0.01 is a loose bound;
  // fixed inputs make the outcome repeatable.
  EXPECT_NEAR(sum / n, 0.0, 0.01);
  EXPECT_NEAR(squares / n, 1.0, 0.02);
  EXPECT_EQ(hashedNormal(3, 9), hashedNormal(3, 9));
  EXPECT_NE(hashedNormal(3, 9), hashedNormal(4, 9));
}

TEST(ReferenceRefineStats, RunningMeanOfGradientAndMaximumOfSize) {
  StepResult step;
  step.sorted.resize(1);
  // The record sits at position 0 but belongs to splat 1, so results must land in slot 1 and leave
  // slot 0 at zero.
  step.sorted[0].index = 1;
  step.sorted[0].extent[0] = 8, step.sorted[0].extent[1] = 4;
  step.records.resize(1);
  std::vector<double> grad(2, 0), visible(2, 0), size(2, 0);
  step.records[0].absCentre = 0.001;
  accumulateRefineStats(step, 64, 32, grad, visible, size);
  step.records[0].absCentre = 0.003;
  step.sorted[0].extent[0] = 2;
  accumulateRefineStats(step, 64, 32, grad, visible, size);
  EXPECT_EQ(visible[1], 2.0);
  EXPECT_NEAR(grad[1], double(ORVANE_REFINE_GRAD_SCALE) * 64 * 0.002, 1e-12);  // factor x larger side x mean
  // Extents are half-widths, so step one gives 2 * 8 / 64 = 0.25 and step two, now led by the 4,
  // gives 0.125.
  EXPECT_NEAR(size[1], 16.0 / 64, 1e-12);   // the larger of the two steps
  EXPECT_EQ(visible[0], 0.0);
}

}  // namespace
}  // namespace orvane::reference
