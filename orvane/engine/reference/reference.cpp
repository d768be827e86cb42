/*
 * Runs one training step of a splat model on the CPU in double precision, with the Adam update as
 * a separate call. stepWithGradients chains the stages: visible records are sorted by depth,
 * binned into tiles, composited per pixel and compared with the target, and then the image
 * gradient is carried back to the records and on to the model's parameters. A position in the
 * sorted list is the shared key for tile lists, pixel counts and record gradients, while index
 * leads back to the splat. Forward and backward share project and pixelContributions, so both make
 * the same visibility and cutoff decisions.
 */
#include "orvane/engine/reference/reference.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvane/engine/reference/dual.h"
#include "orvane/engine/tile_overlap.h"

namespace orvane::reference {
namespace {

// Slots are numbered by projectBackward: 0 to 9 the transform, 10 the logit, 11 to 58 the SH
// floats.
constexpr std::size_t kSlots = 59;  // 10 transform floats, the opacity logit, up to 48 SH floats
using D = Dual<kSlots>;

constexpr double kC0 = 0.28209479177387814;
constexpr double kC1 = 0.4886025119029199;
constexpr double kC2[5] = {1.0925484305920792, -1.0925484305920792, 0.31539156525252005,
                           -1.0925484305920792, 0.5462742152960396};
constexpr double kC3[7] = {-0.5900435899266435, 2.890611442640554, -0.4570457994644658,
                           0.3731763325901154,  -0.4570457994644658, 1.445305721320277,
                           -0.5900435899266435};

// Fields may be half filled when project returns early, so they count only if visible is set.
// depth and extent are plain doubles: sorting and culling take no part in the gradient.
template <typename T>
struct Out {
  bool visible = false;
  T centre[2], conic[3], opacity, color[3];
  double depth = 0, extent[2] = {0, 0};
};

// Rotation matrix of a quaternion w, x, y, z after normalisation (identity when degenerate).
template <typename T>
void rotationMatrix(const T q[4], T R[3][3]) {
  const T n = sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  const double nv = value(n);
  // Written as a negated comparison so that a NaN length also ends in the identity, whose entries
  // are constants and give the quaternion a zero gradient.
  if (!(nv > 1e-20) || !std::isfinite(nv)) {
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) R[i][j] = T(i == j ? 1.0 : 0.0);
    return;
  }
  // Dividing inside the template puts the normalisation into the derivative: q and 2q give the
  // same matrix, and the gradient along q is zero.
  const T w = q[0] / n, x = q[1] / n, y = q[2] / n, z = q[3] / n;
  R[0][0] = 1.0 - 2.0 * (y * y + z * z);
  R[0][1] = 2.0 * (x * y - w * z);
  R[0][2] = 2.0 * (x * z + w * y);
  R[1][0] = 2.0 * (x * y + w * z);
  R[1][1] = 1.0 - 2.0 * (x * x + z * z);
  R[1][2] = 2.0 * (y * z - w * x);
  R[2][0] = 2.0 * (x * z - w * y);
  R[2][1] = 2.0 * (y * z + w * x);
  R[2][2] = 1.0 - 2.0 * (x * x + y * y);
}

// A clamped value becomes a constant, so its derivatives are dropped; inside the range they pass
// through. NaN fails both comparisons and is returned as it came.
template <typename T>
T clampConst(const T& v, double lo, double hi) {
  if (value(v) < lo) return T(lo);
  if (value(v) > hi) return T(hi);
  return v;
}

bool allFinite(std::initializer_list<double> values) {
  for (double v : values)
    if (!std::isfinite(v)) return false;
  return true;
}

// The projection of one splat, written once for double and for derivative numbers.
// `sh` holds 3 * storedCoeffs values.
template <typename T>
Out<T> project(const T p[3], const T q[4], const T ls[3], T logit, const T* sh,
               std::uint32_t storedCoeffs, const View& view) {
  Out<T> out;
  double cq[4] = {view.worldToCamera[0], view.worldToCamera[1], view.worldToCamera[2],
                  view.worldToCamera[3]};
  double W[3][3];
  rotationMatrix<double>(cq, W);
  T d[3], t[3];
  for (int i = 0; i < 3; ++i) d[i] = p[i] - view.cameraPosition[i];
  for (int i = 0; i < 3; ++i) t[i] = W[i][0] * d[0] + W[i][1] * d[1] + W[i][2] * d[2];
  const T z = t[2];
  // Splats at or before the near plane leave here, ahead of any division by z; the negated test
  // also catches NaN.
  if (!(value(z) > double(ORVANE_NEAR_PLANE)) || !allFinite({value(t[0]), value(t[1]), value(z)}))
    return out;
  const double fx = view.focalX, fy = view.focalY;
  const double Wd = view.width, Hd = view.height;
  out.centre[0] = fx * (t[0] / z) + view.principalX;
  out.centre[1] = fy * (t[1] / z) + view.principalY;
  out.depth = value(z);

  // The Jacobian is taken at a direction clamped to a margin around the frustum, so splats far
  // off to the side do not get enormous screen footprints.
  const double margin = double(ORVANE_FRUSTUM_MARGIN);
  // For width 100, focal length 100 and principal point 50 the limits are -(0.5 + margin) and 0.5
  // + margin. Only the Jacobian sees the clamped direction; the centre above keeps the true one.
  const T tx = clampConst(t[0] / z, -(view.principalX + margin * Wd) / fx,
                          (Wd - view.principalX + margin * Wd) / fx);
  const T ty = clampConst(t[1] / z, -(view.principalY + margin * Hd) / fy,
                          (Hd - view.principalY + margin * Hd) / fy);
  const T J[2][3] = {{fx / z, T(0.0), -fx * tx / z}, {T(0.0), fy / z, -fy * ty / z}};

  T R[3][3];
  rotationMatrix<T>(q, R);
  const T s[3] = {exp(ls[0]), exp(ls[1]), exp(ls[2])};
  T M[3][3];  // world rotation then scale: Sigma3 = M M^T with M = R S
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) M[i][j] = R[i][j] * s[j];
  T V[3][3];  // camera frame: W M
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) V[i][j] = W[i][0] * M[0][j] + W[i][1] * M[1][j] + W[i][2] * M[2][j];
  T K[2][3];  // J W M
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) K[i][j] = J[i][0] * V[0][j] + J[i][1] * V[1][j] + J[i][2] * V[2][j];
  T s00 = K[0][0] * K[0][0] + K[0][1] * K[0][1] + K[0][2] * K[0][2];
  const T s01 = K[0][0] * K[1][0] + K[0][1] * K[1][1] + K[0][2] * K[1][2];
  T s11 = K[1][0] * K[1][0] + K[1][1] * K[1][1] + K[1][2] * K[1][2];
  // Taken before the dilation, because the mip branch needs the determinant of the undilated
  // footprint.
  const T det0 = s00 * s11 - s01 * s01;
  s00 = s00 + double(ORVANE_SCREEN_DILATION);
  s11 = s11 + double(ORVANE_SCREEN_DILATION);
  const T det = s00 * s11 - s01 * s01;
  if (!(value(det) > 0) || !std::isfinite(value(det))) return out;
  // The inverse of the 2 by 2 covariance, stored as xx, xy, yy: s00 = 4, s11 = 1 and s01 = 0 give
  // 0.25, 0 and 1.
  out.conic[0] = s11 / det;
  out.conic[1] = -s01 / det;
  out.conic[2] = s00 / det;

  T opacity = 1.0 / (1.0 + exp(-logit));
  if (view.mip) {
    // Opacity is scaled by the square root of the determinants' ratio: det0 = 1 and det = 4 halve
    // it. Rounding can push det0 of a very thin splat to zero or below, which counts as a ratio of
    // 0.
    const T ratio = value(det0) > 0 ? det0 / det : T(0.0);
    opacity = opacity * sqrt(ratio);
  }
  out.opacity = opacity;

  // Colour from the view direction in world space.
  const T len = sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  const T x = d[0] / len, y = d[1] / len, zz = d[2] / len;
  // Finds the highest degree whose (degree + 1)^2 coefficients are all stored: 16 gives 3, 15
  // gives 2.
  std::uint32_t stored = 0;
  while ((stored + 2) * (stored + 2) <= storedCoeffs) ++stored;
  const std::uint32_t degree = std::min({view.shDegree, stored, 3u});
  for (int c = 0; c < 3; ++c) {
    // The three channels of a coefficient lie side by side: coefficient 2 of channel 1 is sh[7].
    auto k = [&](int i) { return sh[3 * i + c]; };
    T v = kC0 * k(0);
    if (degree >= 1) v = v - kC1 * y * k(1) + kC1 * zz * k(2) - kC1 * x * k(3);
    if (degree >= 2) {
      const T xx = x * x, yy = y * y, z2 = zz * zz;
      v = v + kC2[0] * x * y * k(4) + kC2[1] * y * zz * k(5) +
          kC2[2] * (2.0 * z2 - xx - yy) * k(6) + kC2[3] * x * zz * k(7) + kC2[4] * (xx - yy) * k(8);
      if (degree >= 3) {
        v = v + kC3[0] * y * (3.0 * xx - yy) * k(9) + kC3[1] * x * y * zz * k(10) +
            kC3[2] * y * (4.0 * z2 - xx - yy) * k(11) +
            kC3[3] * zz * (2.0 * z2 - 3.0 * xx - 3.0 * yy) * k(12) +
            kC3[4] * x * (4.0 * z2 - xx - yy) * k(13) + kC3[5] * zz * (xx - yy) * k(14) +
            kC3[6] * x * (xx - 3.0 * yy) * k(15);
      }
    }
    v = v + 0.5;
    // A negative colour becomes a constant 0 with no gradient; there is no upper limit.
    out.color[c] = value(v) > 0 ? v : T(0.0);
  }

  // tau is the power at which opacity * exp(-power) falls to 1/255. Opacity 1 gives ln 255, about
  // 5.54, and so an extent of about 3.33 standard deviations; opacity at or under 1/255 gives an
  // extent of zero.
  const double tau = std::max(std::log(255.0 * value(opacity)), 0.0);
  out.extent[0] = std::sqrt(2.0 * tau * value(s00));
  out.extent[1] = std::sqrt(2.0 * tau * value(s11));
  const double cx = value(out.centre[0]), cy = value(out.centre[1]);
  // One non-finite value makes the whole splat invisible, which keeps NaN out of the tile binning
  // and the pixel sums.
  if (!allFinite({cx, cy, value(out.conic[0]), value(out.conic[1]), value(out.conic[2]),
                  value(opacity), value(out.color[0]), value(out.color[1]), value(out.color[2]),
                  out.extent[0], out.extent[1]}))
    return out;
  // The comparisons are strict: a box that only touches the image edge from outside does not count
  // as visible.
  out.visible = cx + out.extent[0] > 0 && cx - out.extent[0] < Wd && cy + out.extent[1] > 0 &&
                cy - out.extent[1] < Hd;
  return out;
}

std::uint32_t storedCoeffs(const Model& model) { return (model.shDegree + 1) * (model.shDegree + 1); }

std::vector<double> gaussianWeights() {
  std::vector<double> w(11);
  double sum = 0;
  // 4.5 is 2 sigma^2 for a sigma of 1.5. The division by the sum below makes the eleven weights
  // add up to 1.
  for (int k = -5; k <= 5; ++k) sum += w[k + 5] = std::exp(-double(k * k) / 4.5);
  for (double& v : w) v /= sum;
  return w;
}

// Separable blur with zeros outside the image; it is its own transpose.
std::vector<double> blur(const std::vector<double>& in, std::uint32_t width, std::uint32_t height) {
  static const std::vector<double> w = gaussianWeights();
  std::vector<double> h(in.size(), 0.0), out(in.size(), 0.0);
  const int W = int(width), H = int(height);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      double s = 0;
      // Taps outside the image are dropped and the rest is not rescaled, so a constant image
      // darkens towards its border. Rescaling would make the blur differ from its transpose, and
      // imageLoss uses it as its own adjoint.
      for (int k = -5; k <= 5; ++k)
        if (x + k >= 0 && x + k < W) s += w[k + 5] * in[std::size_t(y) * W + x + k];
      h[std::size_t(y) * W + x] = s;
    }
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      double s = 0;
      for (int k = -5; k <= 5; ++k)
        if (y + k >= 0 && y + k < H) s += w[k + 5] * h[std::size_t(y + k) * W + x];
      out[std::size_t(y) * W + x] = s;
    }
  return out;
}

constexpr double kSsimC1 = 1e-4;
constexpr double kSsimC2 = 9e-4;

// One pixel's contributions, front to back, as the forward pass composites them.
struct Contribution {
  // position points into the sorted records, not into the model; transmittance is the light left
  // before this splat is applied.
  std::uint32_t position;
  double alpha, transmittance, gaussian, dx, dy;
  bool clamped;
};

// The order of list is the compositing order, so it must run front to back. finalT is output only
// and receives the light that reaches the background.
std::vector<Contribution> pixelContributions(const std::vector<Projected>& sorted,
                                             const std::vector<std::uint32_t>& list, double px,
                                             double py, double& finalT) {
  std::vector<Contribution> out;
  double T = 1.0;
  for (std::uint32_t position : list) {
    const Projected& r = sorted[position];
    // Centre minus pixel, so the derivative of power with respect to the centre has no minus sign;
    // rasterBackward relies on this.
    const double dx = r.centre[0] - px, dy = r.centre[1] - py;
    const double power = 0.5 * (r.conic[0] * dx * dx + r.conic[2] * dy * dy) + r.conic[1] * dx * dy;
    if (power < 0) continue;
    const double g = std::exp(-power);
    const double raw = r.opacity * g;
    // The flag is kept because a capped alpha no longer depends on opacity, centre or conic, and
    // the backward pass has to know that.
    const bool clamped = raw > double(ORVANE_ALPHA_MAX);
    const double alpha = clamped ? double(ORVANE_ALPHA_MAX) : raw;
    if (alpha < double(ORVANE_ALPHA_MIN)) continue;
    const double next = T * (1.0 - alpha);
    // Ends the pixel before the splat is added: the one that would take T below the minimum is not
    // drawn, and finalT keeps the value from before it.
    if (next < double(ORVANE_TRANSMITTANCE_MIN)) break;
    out.push_back({position, alpha, T, g, dx, dy, clamped});
    T = next;
  }
  finalT = T;
  return out;
}

}  // namespace

View viewFromUniforms(const StepUniforms& u) {
  View v;
  for (int i = 0; i < 4; ++i) v.worldToCamera[i] = u.worldToCamera[i];
  for (int i = 0; i < 3; ++i) v.cameraPosition[i] = u.cameraPosition[i];
  v.focalX = u.focalX, v.focalY = u.focalY, v.principalX = u.principalX, v.principalY = u.principalY;
  v.width = u.width, v.height = u.height, v.shDegree = u.shDegree, v.mip = u.mipMode != 0;
  for (int i = 0; i < 3; ++i) v.background[i] = u.background[i];
  return v;
}

// An invisible splat gets only its flag and index; the remaining fields keep their defaults. The
// ten transform floats are the position, the quaternion as w, x, y, z, and three log scales.
Projected projectSplat(const Model& model, const View& view, std::uint32_t index) {
  const double* tr = &model.transforms[std::size_t(index) * 10];
  const std::uint32_t coeffs = storedCoeffs(model);
  const Out<double> o = project<double>(tr, tr + 3, tr + 7, model.opacity[index],
                                        &model.sh[std::size_t(index) * 3 * coeffs], coeffs, view);
  Projected p;
  p.visible = o.visible;
  p.index = index;
  if (!o.visible) return p;
  for (int i = 0; i < 2; ++i) p.centre[i] = o.centre[i], p.extent[i] = o.extent[i];
  for (int i = 0; i < 3; ++i) p.conic[i] = o.conic[i], p.color[i] = o.color[i];
  p.opacity = o.opacity;
  p.depth = o.depth;
  return p;
}

// Invisible splats are kept, so entry i belongs to splat i.
std::vector<Projected> projectAll(const Model& model, const View& view) {
  std::vector<Projected> out;
  for (std::uint32_t i = 0; i < model.count(); ++i) out.push_back(projectSplat(model, view, i));
  return out;
}

std::vector<Projected> depthSorted(const std::vector<Projected>& projected) {
  std::vector<Projected> out;
  for (const Projected& p : projected)
    if (p.visible && std::isfinite(p.depth)) out.push_back(p);
  // std::sort is not stable, so equal depths are ordered by index to make the result repeatable.
  std::sort(out.begin(), out.end(), [](const Projected& a, const Projected& b) {
    return a.depth != b.depth ? a.depth < b.depth : a.index < b.index;
  });
  return out;
}

ProjectedSplatGpu toGpu(const Projected& p) {
  ProjectedSplatGpu g{};
  for (int i = 0; i < 2; ++i) g.centre[i] = float(p.centre[i]), g.extent[i] = float(p.extent[i]);
  for (int i = 0; i < 3; ++i) g.conic[i] = float(p.conic[i]), g.color[i] = float(p.color[i]);
  g.opacity = float(p.opacity);
  g.depth = float(p.depth);
  g.visible = p.visible ? 1 : 0;
  g.index = p.index;
  return g;
}

std::vector<std::vector<std::uint32_t>> tileLists(const std::vector<Projected>& sorted,
                                                  std::uint32_t width, std::uint32_t height) {
  const std::uint32_t tilesX = (width + ORVANE_TILE_SIZE - 1) / ORVANE_TILE_SIZE;
  const std::uint32_t tilesY = (height + ORVANE_TILE_SIZE - 1) / ORVANE_TILE_SIZE;
  std::vector<std::vector<std::uint32_t>> lists(std::size_t(tilesX) * tilesY);
  // Positions are visited in ascending order, which leaves each tile list front to back without a
  // sort of its own. The overlap test works on the record narrowed to float by toGpu.
  for (std::uint32_t position = 0; position < sorted.size(); ++position)
    for (std::uint32_t tile : overlappedTiles(toGpu(sorted[position]), tilesX, tilesY))
      lists[tile].push_back(position);
  return lists;
}

Rendered composite(const std::vector<Projected>& sorted,
                   const std::vector<std::vector<std::uint32_t>>& lists, const View& view) {
  Rendered out;
  out.rgba.assign(std::size_t(view.width) * view.height * 4, 0.0);
  out.pixelsPerRecord.assign(sorted.size(), 0);
  const std::uint32_t tilesX = (view.width + ORVANE_TILE_SIZE - 1) / ORVANE_TILE_SIZE;
  for (std::uint32_t y = 0; y < view.height; ++y)
    for (std::uint32_t x = 0; x < view.width; ++x) {
      const auto& list = lists[(x / ORVANE_TILE_SIZE) + (y / ORVANE_TILE_SIZE) * tilesX];
      double T = 1;
      const auto contributions = pixelContributions(sorted, list, x + 0.5, y + 0.5, T);
      double* px = &out.rgba[(std::size_t(y) * view.width + x) * 4];
      for (const Contribution& c : contributions) {
        for (int ch = 0; ch < 3; ++ch) px[ch] += c.transmittance * c.alpha * sorted[c.position].color[ch];
        out.pixelsPerRecord[c.position] += 1;
      }
      for (int ch = 0; ch < 3; ++ch) px[ch] += T * view.background[ch];
      px[3] = 1.0 - T;
    }
  return out;
}

LossSettings lossSettingsFromUniforms(const LossUniforms& u) {
  LossSettings s;
  s.flags = u.flags;
  s.ssimWeight = -double(u.negSsimWeight);
  // Undoes the per-pixel share in the uniform: 0.0025 on a 10 by 4 image becomes 0.1 again.
  // imageLoss divides by the pixel count itself.
  s.alphaWeight = double(u.alphaWeight) * std::max(double(u.width) * u.height, 1.0);
  for (int i = 0; i < 3; ++i) s.background[i] = u.background[i];
  return s;
}

// Works on one channel. Variance and covariance come from blurred products minus products of
// blurred values, and two equal images give 1 at every pixel, up to rounding.
std::vector<double> ssimMap(const std::vector<double>& x, const std::vector<double>& y,
                            std::uint32_t width, std::uint32_t height) {
  const std::size_t n = x.size();
  std::vector<double> xx(n), yy(n), xy(n);
  for (std::size_t i = 0; i < n; ++i) xx[i] = x[i] * x[i], yy[i] = y[i] * y[i], xy[i] = x[i] * y[i];
  const auto mx = blur(x, width, height), my = blur(y, width, height);
  const auto exx = blur(xx, width, height), eyy = blur(yy, width, height), exy = blur(xy, width, height);
  std::vector<double> s(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double vx = exx[i] - mx[i] * mx[i], vy = eyy[i] - my[i] * my[i];
    const double cxy = exy[i] - mx[i] * my[i];
    s[i] = ((2 * mx[i] * my[i] + kSsimC1) * (2 * cxy + kSsimC2)) /
           ((mx[i] * mx[i] + my[i] * my[i] + kSsimC1) * (vx + vy + kSsimC2));
  }
  return s;
}

LossResult imageLoss(const std::vector<double>& rendered, const std::vector<std::uint8_t>& target,
                     std::uint32_t width, std::uint32_t height, const LossSettings& settings) {
  const std::size_t P = std::size_t(width) * height;
  LossResult result;
  result.gradient.assign(P * 4, 0.0);
  const bool masked = (settings.flags & ORVANE_LOSS_MASKED) != 0;
  const bool withBackground = !masked && (settings.flags & ORVANE_LOSS_BACKGROUND) != 0;
  const bool matchAlpha = (settings.flags & ORVANE_LOSS_MATCH_ALPHA) != 0;
  const double lambda = settings.ssimWeight > 0 ? settings.ssimWeight : 0.0;
  // Without SSIM the L1 term has full weight; an SSIM weight of 0.2 splits the loss 0.8 to 0.2.
  const double l1Weight = lambda > 0 ? 1.0 - lambda : 1.0;
  const double norm = 1.0 / std::max(3.0 * double(P), 1.0);
  std::vector<double> weight(P, 1.0), targetAlpha(P);
  std::vector<std::vector<double>> tc(3, std::vector<double>(P)), rc(3, std::vector<double>(P));
  for (std::size_t p = 0; p < P; ++p) {
    targetAlpha[p] = target[p * 4 + 3] / 255.0;
    if (masked) weight[p] = targetAlpha[p];
    for (int c = 0; c < 3; ++c) {
      double t = target[p * 4 + c] / 255.0;
      // The target colour itself is not multiplied by alpha, which treats it as premultiplied:
      // colour 0.3, alpha 0.5 and background 1 give 0.8.
      if (withBackground) t += (1.0 - targetAlpha[p]) * settings.background[c];
      tc[c][p] = t;
      rc[c][p] = rendered[p * 4 + c];
    }
  }
  double l1 = 0;
  for (std::size_t p = 0; p < P; ++p)
    for (int c = 0; c < 3; ++c) {
      const double diff = rc[c][p] - tc[c][p];
      l1 += weight[p] * std::fabs(diff);
      const double sign = diff > 0 ? 1.0 : (diff < 0 ? -1.0 : 0.0);
      result.gradient[p * 4 + c] += l1Weight * norm * weight[p] * sign;
    }
  result.l1 = l1 * norm;
  result.loss = l1Weight * result.l1;
  if (matchAlpha) {
    const double w = settings.alphaWeight / std::max(double(P), 1.0);
    for (std::size_t p = 0; p < P; ++p) {
      const double diff = rendered[p * 4 + 3] - targetAlpha[p];
      result.loss += w * std::fabs(diff);
      result.gradient[p * 4 + 3] += w * (diff > 0 ? 1.0 : (diff < 0 ? -1.0 : 0.0));
    }
  }
  if (lambda > 0) {
    double ssimSum = 0;
    for (int c = 0; c < 3; ++c) {
      const auto& x = rc[c];
      const auto& y = tc[c];
      std::vector<double> xx(P), yy(P), xy(P);
      for (std::size_t i = 0; i < P; ++i) xx[i] = x[i] * x[i], yy[i] = y[i] * y[i], xy[i] = x[i] * y[i];
      const auto mx = blur(x, width, height), my = blur(y, width, height);
      const auto exx = blur(xx, width, height), eyy = blur(yy, width, height);
      const auto exy = blur(xy, width, height);
      // dLoss/dS = -lambda * w / (3P); its partials with respect to the blurred moments of x.
      std::vector<double> dMu(P), dExx(P), dExy(P);
      for (std::size_t i = 0; i < P; ++i) {
        const double vx = exx[i] - mx[i] * mx[i], vy = eyy[i] - my[i] * my[i];
        const double cxy = exy[i] - mx[i] * my[i];
        const double n1 = 2 * mx[i] * my[i] + kSsimC1, n2 = 2 * cxy + kSsimC2;
        const double d1 = mx[i] * mx[i] + my[i] * my[i] + kSsimC1, d2 = vx + vy + kSsimC2;
        const double s = (n1 * n2) / (d1 * d2);
        ssimSum += weight[i] * s;
        result.loss += lambda * norm * weight[i] * (1.0 - s);
        const double g = -lambda * norm * weight[i];
        // Partials of s with the other moments held fixed; sMu covers only the places where mx
        // appears directly in n1 and d1.
        const double sMu = 2 * my[i] * n2 / (d1 * d2) - s * 2 * mx[i] / d1;
        const double sVar = -s / d2;
        const double sCov = 2 * n1 / (d1 * d2);
        // vx and cxy contain mx as well, through -mx^2 and -mx my, which brings in the two extra
        // terms.
        dMu[i] = g * (sMu - 2 * mx[i] * sVar - my[i] * sCov);
        dExx[i] = g * sVar;
        dExy[i] = g * sCov;
      }
      // The gradient goes back through each blur by the transposed blur, which here is the same
      // function.
      const auto bMu = blur(dMu, width, height), bExx = blur(dExx, width, height);
      const auto bExy = blur(dExy, width, height);
      // x enters the second moment as x^2 and the cross moment as x y, hence the factors 2x and y.
      for (std::size_t i = 0; i < P; ++i)
        result.gradient[i * 4 + c] += bMu[i] + 2 * x[i] * bExx[i] + y[i] * bExy[i];
    }
    result.ssim = ssimSum * norm;
  }
  return result;
}

std::vector<RecordGradient> rasterBackward(const std::vector<Projected>& sorted,
                                           const std::vector<std::vector<std::uint32_t>>& lists,
                                           const View& view, const std::vector<double>& imageGradient) {
  std::vector<RecordGradient> out(sorted.size());
  const std::uint32_t tilesX = (view.width + ORVANE_TILE_SIZE - 1) / ORVANE_TILE_SIZE;
  for (std::uint32_t y = 0; y < view.height; ++y)
    for (std::uint32_t x = 0; x < view.width; ++x) {
      const auto& list = lists[(x / ORVANE_TILE_SIZE) + (y / ORVANE_TILE_SIZE) * tilesX];
      double finalT = 1;
      const auto contributions = pixelContributions(sorted, list, x + 0.5, y + 0.5, finalT);
      const double* g = &imageGradient[(std::size_t(y) * view.width + x) * 4];
      // Colour behind the current splat, background included.
      double behind[3] = {finalT * view.background[0], finalT * view.background[1],
                          finalT * view.background[2]};
      // Walks back to front, so behind holds just the colour that reaches the pixel from beyond
      // this splat, without a new sum for each one.
      for (auto it = contributions.rbegin(); it != contributions.rend(); ++it) {
        const Contribution& c = *it;
        const Projected& r = sorted[c.position];
        RecordGradient& rg = out[c.position];
        // Output alpha is 1 - finalT, and finalT contains the factor 1 - alpha; dividing that out
        // gives the derivative.
        double dAlpha = g[3] * finalT / (1.0 - c.alpha);
        for (int ch = 0; ch < 3; ++ch) {
          rg.color[ch] += c.transmittance * c.alpha * g[ch];
          // Raising alpha adds more of this colour and dims what lies behind. With transmittance
          // 1, alpha 0.5 and only a background B behind, behind is 0.5 B and the derivative is
          // colour - B.
          dAlpha += g[ch] * (c.transmittance * r.color[ch] - behind[ch] / (1.0 - c.alpha));
          behind[ch] += c.transmittance * c.alpha * r.color[ch];
        }
        if (c.clamped) continue;
        rg.opacity += dAlpha * c.gaussian;
        // An uncapped alpha is opacity * exp(-power), so its derivative with respect to power is
        // -alpha.
        const double dPower = -dAlpha * c.alpha;
        const double gx = dPower * (r.conic[0] * c.dx + r.conic[1] * c.dy);
        const double gy = dPower * (r.conic[1] * c.dx + r.conic[2] * c.dy);
        rg.centre[0] += gx;
        rg.centre[1] += gy;
        // Sums the length of each pixel's pull, so opposite pulls do not cancel: (3, 0) and (-3,
        // 0) leave centre at 0 but add 6 here.
        rg.absCentre += std::sqrt(gx * gx + gy * gy);
        rg.conic[0] += dPower * 0.5 * c.dx * c.dx;
        rg.conic[1] += dPower * c.dx * c.dy;
        rg.conic[2] += dPower * 0.5 * c.dy * c.dy;
      }
    }
  return out;
}

ParameterGradients projectBackward(const Model& model, const View& view,
                                   const std::vector<Projected>& sorted,
                                   const std::vector<RecordGradient>& records) {
  ParameterGradients out;
  out.transforms.assign(model.transforms.size(), 0.0);
  out.sh.assign(model.sh.size(), 0.0);
  out.opacity.assign(model.opacity.size(), 0.0);
  const std::uint32_t coeffs = storedCoeffs(model);
  const std::uint32_t shFloats = 3 * coeffs;
  for (std::size_t position = 0; position < sorted.size(); ++position) {
    const std::uint32_t s = sorted[position].index;
    D inputs[10], logit;
    // Each input gets derivative 1 in its own slot, so a single evaluation yields the splat's full
    // Jacobian.
    for (int i = 0; i < 10; ++i) inputs[i] = D::variable(model.transforms[std::size_t(s) * 10 + i], i);
    logit = D::variable(model.opacity[s], 10);
    // Slots beyond 48 SH floats (degree 4 data) are not differentiated; the evaluation stops at 3.
    const std::uint32_t tracked = std::min<std::uint32_t>(shFloats, 48);
    std::vector<D> shInputs(shFloats);
    for (std::uint32_t i = 0; i < shFloats; ++i) {
      const double v = model.sh[std::size_t(s) * shFloats + i];
      shInputs[i] = i < tracked ? D::variable(v, 11 + i) : D(v);
    }
    const Out<D> o = project<D>(inputs, inputs + 3, inputs + 7, logit, shInputs.data(), coeffs, view);
    if (!o.visible) continue;
    const RecordGradient& g = records[position];
    // One column of the Jacobian times the record gradient, which is the loss derivative for the
    // parameter in that slot.
    auto add = [&](std::size_t slot) {
      double v = g.centre[0] * o.centre[0].d[slot] + g.centre[1] * o.centre[1].d[slot] +
                 g.opacity * o.opacity.d[slot];
      for (int i = 0; i < 3; ++i) v += g.conic[i] * o.conic[i].d[slot] + g.color[i] * o.color[i].d[slot];
      return v;
    };
    for (int i = 0; i < 10; ++i) out.transforms[std::size_t(s) * 10 + i] += add(i);
    out.opacity[s] += add(10);
    for (std::uint32_t i = 0; i < tracked; ++i) out.sh[std::size_t(s) * shFloats + i] += add(11 + i);
  }
  return out;
}

// Uses the same forward functions as stepWithGradients, so differences of this value can be
// compared with the gradients from there. imageLoss still computes its gradient, which is dropped.
double stepLoss(const Model& model, const View& view, const std::vector<std::uint8_t>& target,
                const LossSettings& settings) {
  const auto sorted = depthSorted(projectAll(model, view));
  const auto lists = tileLists(sorted, view.width, view.height);
  const Rendered rendered = composite(sorted, lists, view);
  return imageLoss(rendered.rgba, target, view.width, view.height, settings).loss;
}

StepResult stepWithGradients(const Model& model, const View& view,
                             const std::vector<std::uint8_t>& target, const LossSettings& settings) {
  StepResult r;
  r.sorted = depthSorted(projectAll(model, view));
  r.lists = tileLists(r.sorted, view.width, view.height);
  r.rendered = composite(r.sorted, r.lists, view);
  r.lossResult = imageLoss(r.rendered.rgba, target, view.width, view.height, settings);
  r.loss = r.lossResult.loss;
  r.records = rasterBackward(r.sorted, r.lists, view, r.lossResult.gradient);
  r.gradients = projectBackward(model, view, r.sorted, r.records);
  return r;
}

double refineGradientStatistic(const RecordGradient& record, std::uint32_t width, std::uint32_t height) {
  return double(ORVANE_REFINE_GRAD_SCALE) * double(std::max(width, height)) * record.absCentre;
}

double screenSizeStatistic(const Projected& record, std::uint32_t width, std::uint32_t height) {
  // An extent is half a side of the box, hence the doubling: extents 8 and 5 in a 64 by 32 image
  // give 16 / 64 = 0.25.
  return 2.0 * std::max(record.extent[0], record.extent[1]) / double(std::max({width, height, 1u}));
}

void accumulateRefineStats(const StepResult& step, std::uint32_t width, std::uint32_t height,
                           std::vector<double>& refineGrad, std::vector<double>& refineVisible,
                           std::vector<double>& refineScreenSize) {
  for (std::size_t position = 0; position < step.sorted.size(); ++position) {
    const std::uint32_t s = step.sorted[position].index;
    // Counted first, because the running mean below divides by the count including this step:
    // starting from zero, gradients 2 and 4 give means 2 and 3.
    refineVisible[s] += 1.0;
    const double g = refineGradientStatistic(step.records[position], width, height);
    refineGrad[s] += (g - refineGrad[s]) / refineVisible[s];
    refineScreenSize[s] = std::max(refineScreenSize[s], screenSizeStatistic(step.sorted[position], width, height));
  }
}

// bias1 and bias2 must already hold the corrections for the current step, as they are not computed
// here. The parameter and both moments are updated in place.
void adamElement(double& parameter, double gradient, double& m1, double& m2, double rate,
                 const AdamUniforms& b) {
  m1 = double(b.beta1) * m1 + (1.0 - double(b.beta1)) * gradient;
  m2 = double(b.beta2) * m2 + (1.0 - double(b.beta2)) * gradient * gradient;
  parameter -= rate * (m1 / double(b.bias1)) / (std::sqrt(m2 / double(b.bias2)) + double(b.epsilon));
}

void adamUpdate(Model& model, const ParameterGradients& g, Model& m1, Model& m2,
                const std::vector<std::uint32_t>& pixelsPerSplat, const AdamUniforms& tb,
                const AdamUniforms& sb, const AdamUniforms& ob) {
  for (std::size_t s = 0; s < model.count(); ++s) {
    if (pixelsPerSplat[s] == 0) continue;  // a splat that drew nothing keeps its transform and moments
    for (int i = 0; i < 10; ++i) {
      const double rate = i < 3 ? tb.lrPosition : (i < 7 ? tb.lrRotation : tb.lrScale);
      const std::size_t e = s * 10 + i;
      adamElement(model.transforms[e], g.transforms[e], m1.transforms[e], m2.transforms[e], rate, tb);
    }
  }
  const std::size_t coeffs = sb.shCoeffCount;
  // Unlike the transforms, SH and opacity are stepped for every splat, so the moments of undrawn
  // ones go on decaying and can still move the parameter.
  for (std::size_t e = 0; e < model.sh.size(); ++e) {
    // With 16 coefficients, floats 0 to 2 and 48 to 50 are the DC terms of splats 0 and 1. The
    // first test also avoids a modulo by zero.
    const bool dc = coeffs == 0 || (e / 3) % coeffs == 0;
    const double rate = dc ? double(sb.lrCoeffsDc) : double(sb.lrCoeffsDc) * double(sb.shRateFactor);
    adamElement(model.sh[e], g.sh[e], m1.sh[e], m2.sh[e], rate, sb);
  }
  for (std::size_t e = 0; e < model.opacity.size(); ++e)
    adamElement(model.opacity[e], g.opacity[e], m1.opacity[e], m2.opacity[e], ob.lrOpacity, ob);
}

namespace {
std::uint32_t pcgHash(std::uint32_t x) {
  const std::uint32_t state = x * 747796405u + 2891336453u;
  // The top four bits of state choose a shift between 4 and 19; the products wrap modulo 2^32,
  // which the hash depends on.
  const std::uint32_t word = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
  return (word >> 22u) ^ word;
}
}  // namespace

// Box-Muller: two uniform numbers give one normal value. It depends only on iteration and element,
// so the order of evaluation does not change the noise.
double hashedNormal(std::uint32_t iteration, std::uint32_t element) {
  const std::uint32_t h1 = pcgHash(element ^ pcgHash(iteration));
  const std::uint32_t h2 = pcgHash(h1);
  // Adding 1 keeps u1 above zero, where the logarithm would be infinite.
  const double u1 = (double(h1 >> 8) + 1.0) * (1.0 / 16777216.0);  // (0, 1]
  const double u2 = double(h2 >> 8) * (1.0 / 16777216.0);          // [0, 1)
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

double meanNoise(std::uint32_t iteration, std::uint32_t element, double opacityLogit,
                 std::uint32_t /*pixels*/, const AdamUniforms& block) {
  const double opacity = 1.0 / (1.0 + std::exp(-opacityLogit));
  // A steep switch around opacity 0.005, where it is 0.5; at opacity 0.05 only about 0.011 is
  // left, so the noise acts almost only on nearly transparent splats.
  const double weak = 1.0 / (1.0 + std::exp(100.0 * (opacity - 0.005)));
  return hashedNormal(iteration, element) * double(block.meanNoiseWeight) *
         double(block.lrPosition) * weak;
}

}  // namespace orvane::reference
