/*
 * Builds a small ray-traced scene and writes it as COLMAP binary, COLMAP text or Nerfstudio data.
 * makeScene places the cameras on an arc, then samples surface points and keeps those that at
 * least two cameras see. The images, the masks and the visibility test all use trace, and point
 * colours come from the same colourAt as the pixels, so pictures, poses and points agree. The
 * writers only read the finished Scene and number cameras, images and points from 1. Randomness
 * comes from the seed in the options alone.
 */
#include "orvane/testing/synthetic_dataset.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>

namespace synthetic {
namespace {

using Vec = std::array<double, 3>;

constexpr double kPi = 3.14159265358979323846;
// With a radius of 0.5 and its centre at height 0.5, the ball just touches the ground plane z = 0.
const Vec kBallCentre = {0, 0, 0.5};
constexpr double kBallRadius = 0.5;
constexpr double kWallY = 2.0;

Vec add(Vec a, Vec b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec sub(Vec a, Vec b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec mul(Vec a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
double dot(Vec a, Vec b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec cross(Vec a, Vec b) { return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]}; }
// Needs a vector of non-zero length; a zero vector would divide by zero and give NaN components.
Vec normalise(Vec a) { return mul(a, 1.0 / std::sqrt(dot(a, a))); }

// Uniform in [0, 1) from one generator output, the same with every standard library.
double uniform(std::mt19937& rng) { return static_cast<double>(rng()) * (1.0 / 4294967296.0); }

// Gives a tile or brick a repeatable value in [0, 1) from its indices, with no generator state, so
// a cell has the same shade in every view. Negative indices wrap to unsigned, which is well
// defined. The final shift keeps 53 bits, as many as a double holds exactly, and the factor is
// 2^-53.
double hash01(int64_t i, int64_t j) {
  uint64_t h = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(j) * 0xC2B2AE3D27D4EB4Full;
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return static_cast<double>(h >> 11) * (1.0 / 9007199254740992.0);
}

enum class Surface { sky, ball, ground, wall };

struct Hit {
  Surface surface = Surface::sky;
  // Infinity lets the first surface found win the comparisons in trace. It also means that a ray
  // that hits nothing never counts as blocked in makeScene.
  double t = INFINITY;
  Vec point{};
};

// Returns the nearest surface along the ray. dir must have unit length: the ball's quadratic
// leaves out the squared length of dir, and makeScene compares t with a distance. From (0, -3,
// 0.5) along +y, b is -3, c is 8.75 and disc 0.25, so the ball is hit at t = 2.5, ahead of the
// wall at t = 5.
Hit trace(Vec origin, Vec dir) {
  Hit best;
  const Vec oc = sub(origin, kBallCentre);
  const double b = dot(oc, dir), c = dot(oc, oc) - kBallRadius * kBallRadius;
  const double disc = b * b - c;
  if (disc >= 0) {
    // Only the nearer root is tried, so the ball is seen from outside; from inside it this root is
    // negative and gets rejected.
    const double t = -b - std::sqrt(disc);
    if (t > 1e-9) best = {Surface::ball, t, {}};
  }
  // Only downward rays can reach the ground from above, and the test also keeps the division away
  // from zero. The wall below is handled the same way with y.
  if (dir[2] < 0) {
    const double t = -origin[2] / dir[2];
    if (t > 1e-9 && t < best.t) best = {Surface::ground, t, {}};
  }
  if (dir[1] > 0) {
    const double t = (kWallY - origin[1]) / dir[1];
    if (t > 1e-9 && t < best.t) best = {Surface::wall, t, {}};
  }
  // The point is worked out once, for the winner. For sky it stays zero, and colourAt does not use
  // it there.
  if (best.surface != Surface::sky) best.point = add(origin, mul(dir, best.t));
  return best;
}

Vec colourAt(Surface surface, Vec p) {
  switch (surface) {
    case Surface::ball: {
      const Vec d = sub(p, kBallCentre);
      const double lon = std::atan2(d[1], d[0]);
      // Rounding can push the ratio slightly beyond 1, where asin would return NaN.
      const double lat = std::asin(std::clamp(d[2] / kBallRadius, -1.0, 1.0));
      // Cuts the ball into 8 sectors round and 6 bands from pole to pole. Longitude 1 and latitude
      // 0.3 give a = 1 and b = 0, an odd sum and so the red colour. The parity test also works for
      // negative indices.
      const int64_t a = static_cast<int64_t>(std::floor(lon * 8 / (2 * kPi)));
      const int64_t b = static_cast<int64_t>(std::floor(lat * 6 / kPi));
      const double wave = 0.1 * std::sin(5 * lon);
      return ((a + b) & 1) ? Vec{0.85 + wave, 0.2, 0.15 - wave} : Vec{0.95, 0.8 + wave, 0.2};
    }
    case Surface::ground: {
      // floor, not a plain cast, because a cast rounds toward zero and would merge the tiles on
      // both sides of the axis: x = -0.1 belongs to tile -1, not 0.
      const int64_t i = static_cast<int64_t>(std::floor(p[0] / 0.25));
      const int64_t j = static_cast<int64_t>(std::floor(p[1] / 0.25));
      const double v = hash01(i, j);
      return ((i + j) & 1) ? Vec{0.25 + 0.2 * v, 0.45 + 0.2 * v, 0.25} : Vec{0.75, 0.7 + 0.1 * v, 0.55};
    }
    case Surface::wall: {
      const double row = std::floor(p[2] / 0.2);
      // Odd rows are shifted by half a brick. At x = 0.5 and z = 0.3, row is 1, shifted 0.7 and
      // col 1, with fx = 0.75 and fz = 0.5, which lies inside a brick and not in the grey joint.
      const double shifted = p[0] + (static_cast<int64_t>(row) & 1 ? 0.2 : 0.0);
      const double col = std::floor(shifted / 0.4);
      const double fx = shifted / 0.4 - col, fz = p[2] / 0.2 - row;
      if (fx < 0.06 || fz < 0.1) return {0.6, 0.6, 0.6};
      // The offset keeps a brick from sharing its hash input with the ground tile of the same
      // small indices.
      const double h = hash01(static_cast<int64_t>(col), static_cast<int64_t>(row) + 1000);
      return {0.55 + 0.25 * h, 0.2 + 0.1 * h, 0.15};
    }
    case Surface::sky: break;
  }
  return {0.6, 0.75, 0.95};
}

// Clamping comes first so that the rounded value fits a byte; 0.5 becomes 128.
uint8_t toByte(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

// Returns w, x, y, z for a rotation matrix. The branches pick a component whose square root is
// taken of at least 1, so the divisor s never gets near zero. The identity has t = 3 and s = 4,
// giving (1, 0, 0, 0); a half turn about x has t = -1, takes the second branch with s = 4 and
// gives (0, 1, 0, 0).
std::array<double, 4> quaternionFromMatrix(const std::array<std::array<double, 3>, 3>& r) {
  const double t = r[0][0] + r[1][1] + r[2][2];
  std::array<double, 4> q;
  if (t > 0) {
    const double s = 2 * std::sqrt(t + 1);
    q = {s / 4, (r[2][1] - r[1][2]) / s, (r[0][2] - r[2][0]) / s, (r[1][0] - r[0][1]) / s};
  } else if (r[0][0] > r[1][1] && r[0][0] > r[2][2]) {
    const double s = 2 * std::sqrt(1 + r[0][0] - r[1][1] - r[2][2]);
    q = {(r[2][1] - r[1][2]) / s, s / 4, (r[0][1] + r[1][0]) / s, (r[0][2] + r[2][0]) / s};
  } else if (r[1][1] > r[2][2]) {
    const double s = 2 * std::sqrt(1 + r[1][1] - r[0][0] - r[2][2]);
    q = {(r[0][2] - r[2][0]) / s, (r[0][1] + r[1][0]) / s, s / 4, (r[1][2] + r[2][1]) / s};
  } else {
    const double s = 2 * std::sqrt(1 + r[2][2] - r[0][0] - r[1][1]);
    q = {(r[1][0] - r[0][1]) / s, (r[0][2] + r[2][0]) / s, (r[1][2] + r[2][1]) / s, s / 4};
  }
  // q and -q describe the same rotation; this settles on the one whose w is not negative.
  if (q[0] < 0) for (double& v : q) v = -v;
  return q;
}

// The ray through pixel (u, v) of a view (pixel centres at +0.5).
Vec rayDirection(const Scene& scene, const View& view, double u, double v) {
  const Options& o = scene.options;
  // A direction in camera axes, x right, y down and z forward, at depth 1. The image centre gives
  // (0, 0, 1), which the matrix below turns into the view's forward column.
  const Vec local = {(u - o.width / 2.0) / o.focal, (v - o.height / 2.0) / o.focal, 1.0};
  const auto& c = view.cameraToWorld;
  return normalise({c[0][0] * local[0] + c[0][1] * local[1] + c[0][2] * local[2],
                    c[1][0] * local[0] + c[1][1] * local[1] + c[1][2] * local[2],
                    c[2][0] * local[0] + c[2][1] * local[1] + c[2][2] * local[2]});
}

void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in a failed state as well, so this one test covers both the
  // open and the write call.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Appends the bytes of the value in the machine's own order; the COLMAP format is little-endian,
// so this relies on a little-endian host. Callers name T explicitly because it sets the field
// width: a bare 1 would be deduced as int and write 4 bytes where 8 are due.
template <typename T>
void put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string number(double v) {
  char buffer[40];
  // 17 significant digits bring every finite double back to exactly the same value when read.
  std::snprintf(buffer, sizeof buffer, "%.17g", v);
  return buffer;
}

void writeImages(const Scene& scene, const std::filesystem::path& folder) {
  const Options& o = scene.options;
  std::filesystem::create_directories(folder / "images");
  if (o.masks) std::filesystem::create_directories(folder / "masks");
  for (size_t i = 0; i < scene.views.size(); ++i) {
    std::vector<uint8_t> rgb = renderView(scene, i);
    // The Mat only wraps the rgb buffer, which must stay alive while it is used. Despite its name
    // it still holds RGB order; out gets the BGR order that imwrite expects.
    cv::Mat bgr(static_cast<int>(o.height), static_cast<int>(o.width), CV_8UC3, rgb.data());
    cv::Mat out;
    cv::cvtColor(bgr, out, cv::COLOR_RGB2BGR);
    if (!cv::imwrite((folder / "images" / scene.views[i].name).string(), out)) {
      throw std::runtime_error("cannot write image " + scene.views[i].name);
    }
    if (o.masks) {
      std::vector<uint8_t> mask = renderMask(scene, i);
      cv::Mat m(static_cast<int>(o.height), static_cast<int>(o.width), CV_8UC1, mask.data());
      // The mask takes the same file name as its image, so the two are paired by name across the
      // folders.
      if (!cv::imwrite((folder / "masks" / scene.views[i].name).string(), m)) {
        throw std::runtime_error("cannot write mask " + scene.views[i].name);
      }
    }
  }
}

}  // namespace

Scene makeScene(const Options& options) {
  Scene scene;
  scene.options = options;
  const Vec target = {0, 0, 0.4};
  const double radius = 3.0;
  for (uint32_t i = 0; i < options.views; ++i) {
    const double spread = options.arcDegrees * kPi / 180.0;
    // Spreads the cameras evenly with both ends included: three views over 90 degrees stand at
    // -45, 0 and 45. A single view goes to the middle, which also avoids dividing by zero.
    const double theta = options.views > 1 ? -spread / 2 + spread * i / (options.views - 1) : 0.0;
    View view;
    char name[32];
    std::snprintf(name, sizeof name, "frame_%04u.png", i + 1);
    view.name = name;
    // At theta 0 the camera stands at (0, -3, 1.5) and looks along +y, with the ball before it and
    // the wall behind the ball.
    view.centre = {radius * std::sin(theta), -radius * std::cos(theta), 1.5};
    const Vec forward = normalise(sub(target, view.centre));
    // The cross product with the up axis needs a forward that is not vertical, which the
    // horizontal radius of 3 ensures. Right and forward are perpendicular unit vectors, so down
    // needs no normalising.
    const Vec right = normalise(cross(forward, {0, 0, 1}));
    const Vec down = cross(forward, right);
    for (int r = 0; r < 3; ++r) view.cameraToWorld[r] = {right[r], down[r], forward[r]};
    std::array<std::array<double, 3>, 3> w2c;
    for (int r = 0; r < 3; ++r) {
      // For a rotation the transpose is the inverse, so this is world to camera.
      for (int c = 0; c < 3; ++c) w2c[r][c] = view.cameraToWorld[c][r];
    }
    view.qvec = quaternionFromMatrix(w2c);
    // The translation is -R times the centre, so that the camera's own position maps to the origin
    // of its frame.
    for (int r = 0; r < 3; ++r) view.tvec[r] = -dot(w2c[r], view.centre);
    scene.views.push_back(std::move(view));
  }

  std::mt19937 rng(options.seed);
  uint64_t attempts = 0;
  // The attempt limit ends the loop when few samples qualify: for 100 points it allows 6000 tries.
  // The scene may then hold fewer points than asked for, and with fewer than two views it holds
  // none.
  while (scene.points.size() < options.points && attempts++ < 50ull * options.points + 1000) {
    // Separate declarators are evaluated in order, so the three draws always land in the same
    // variables. Each attempt takes three, whatever surface it picks, which keeps the sequence
    // repeatable.
    const double kind = uniform(rng), a = uniform(rng), b = uniform(rng);
    Surface surface;
    Vec p;
    if (kind < 0.4) {
      // Uniform height and uniform angle give points spread evenly over the sphere's area; a
      // uniform latitude would crowd them at the poles.
      const double z = 2 * a - 1, phi = 2 * kPi * b, r = std::sqrt(std::max(0.0, 1 - z * z));
      surface = Surface::ball;
      p = add(kBallCentre, mul(Vec{r * std::cos(phi), r * std::sin(phi), z}, kBallRadius));
    } else if (kind < 0.75) {
      surface = Surface::ground;
      // The patch ends at y = 2, where the wall stands, so no ground sample lies behind it.
      p = {-2.5 + 5 * a, -2 + 4 * b, 0};
    } else {
      surface = Surface::wall;
      p = {-3 + 6 * a, kWallY, 2.5 * b};
    }
    Point point;
    point.xyz = p;
    const Vec colour = colourAt(surface, p);
    point.rgb = {toByte(colour[0]), toByte(colour[1]), toByte(colour[2])};
    // Sightings are gathered here first and entered into the views only once the point is
    // accepted, so a rejected point leaves no trace in them.
    std::vector<std::pair<size_t, std::array<double, 2>>> seen;
    for (size_t v = 0; v < scene.views.size(); ++v) {
      const View& view = scene.views[v];
      const Vec d = sub(p, view.centre);
      const auto& c = view.cameraToWorld;
      // The world offset is multiplied by the transposed matrix, which gives its coordinates along
      // right, down and forward.
      const Vec q = {c[0][0] * d[0] + c[1][0] * d[1] + c[2][0] * d[2], c[0][1] * d[0] + c[1][1] * d[1] + c[2][1] * d[2],
                     c[0][2] * d[0] + c[1][2] * d[1] + c[2][2] * d[2]};
      // Drops points behind the camera or almost in its plane before the division by depth.
      if (q[2] <= 0.1) continue;
      // The projection that rayDirection inverts, using the same focal length and image centre.
      const double u = options.focal * q[0] / q[2] + options.width / 2.0;
      const double w = options.focal * q[1] / q[2] + options.height / 2.0;
      if (u < 0 || w < 0 || u >= options.width || w >= options.height) continue;
      const double distance = std::sqrt(dot(d, d));
      const Hit hit = trace(view.centre, mul(d, 1.0 / distance));
      // The ray should meet the point itself, but rounding can make that hit slightly shorter than
      // distance. The relative slack, 3e-6 at distance 3, keeps a point from hiding itself.
      if (hit.t < distance * (1 - 1e-6)) continue;  // hidden
      seen.push_back({v, {u, w}});
    }
    if (seen.size() < 2) continue;  // a point must be observed twice to be triangulated
    point.id = scene.points.size() + 1;
    for (const auto& [v, pixel] : seen) {
      View& view = scene.views[v];
      // The index is read before the push below, so it names the slot about to be filled. points2D
      // and point3DIds must grow together, since the writers walk them with one index.
      point.track.push_back({static_cast<uint32_t>(v + 1), static_cast<uint32_t>(view.points2D.size())});
      view.points2D.push_back(pixel);
      view.point3DIds.push_back(static_cast<int64_t>(point.id));
    }
    scene.points.push_back(std::move(point));
  }
  return scene;
}

std::vector<uint8_t> renderView(const Scene& scene, size_t i) {
  const Options& o = scene.options;
  const View& view = scene.views.at(i);
  std::vector<uint8_t> rgb(static_cast<size_t>(o.width) * o.height * 3);
  for (uint32_t y = 0; y < o.height; ++y) {
    for (uint32_t x = 0; x < o.width; ++x) {
      Vec sum = {0, 0, 0};
      for (int s = 0; s < 4; ++s) {  // 2x2 samples per pixel
        // The two bits of s choose the offsets 0.25 or 0.75 across and down, so s = 2 samples at
        // (x + 0.25, y + 0.75).
        const double u = x + 0.25 + 0.5 * (s & 1), v = y + 0.25 + 0.5 * (s >> 1);
        const Hit hit = trace(view.centre, rayDirection(scene, view, u, v));
        sum = add(sum, colourAt(hit.surface, hit.point));
      }
      // Widening to size_t before multiplying keeps the offset from wrapping in 32 bits on a large
      // image.
      uint8_t* px = &rgb[(static_cast<size_t>(y) * o.width + x) * 3];
      for (int c = 0; c < 3; ++c) px[c] = toByte(sum[c] / 4);
    }
  }
  return rgb;
}

std::vector<uint8_t> renderMask(const Scene& scene, size_t i) {
  const Options& o = scene.options;
  const View& view = scene.views.at(i);
  std::vector<uint8_t> mask(static_cast<size_t>(o.width) * o.height);
  for (uint32_t y = 0; y < o.height; ++y) {
    for (uint32_t x = 0; x < o.width; ++x) {
      // One ray through the pixel centre, without averaging, so the mask holds only 0 and 255.
      const Hit hit = trace(view.centre, rayDirection(scene, view, x + 0.5, y + 0.5));
      mask[static_cast<size_t>(y) * o.width + x] = hit.surface == Surface::ball ? 255 : 0;
    }
  }
  return mask;
}

void writeColmapBinaryModel(const Scene& scene, const std::filesystem::path& modelFolder) {
  const Options& o = scene.options;
  std::filesystem::create_directories(modelFolder);
  std::string cameras;
  put<uint64_t>(cameras, 1);
  // Camera id 1 is the only camera; every image record below refers to it.
  put<uint32_t>(cameras, 1);
  put<int32_t>(cameras, 1);  // PINHOLE
  put<uint64_t>(cameras, o.width);
  put<uint64_t>(cameras, o.height);
  for (double p : {o.focal, o.focal, o.width / 2.0, o.height / 2.0}) put<double>(cameras, p);
  writeBytes(modelFolder / "cameras.bin", cameras);

  std::string images;
  put<uint64_t>(images, scene.views.size());
  for (size_t i = 0; i < scene.views.size(); ++i) {
    const View& v = scene.views[i];
    put<uint32_t>(images, static_cast<uint32_t>(i + 1));
    for (double q : v.qvec) put<double>(images, q);
    for (double t : v.tvec) put<double>(images, t);
    put<uint32_t>(images, 1);
    images += v.name;
    // The name has no length field in front, so the reader finds its end by this zero byte.
    images.push_back('\0');
    put<uint64_t>(images, v.points2D.size());
    for (size_t k = 0; k < v.points2D.size(); ++k) {
      put<double>(images, v.points2D[k][0]);
      put<double>(images, v.points2D[k][1]);
      put<int64_t>(images, v.point3DIds[k]);
    }
  }
  writeBytes(modelFolder / "images.bin", images);

  std::string points;
  put<uint64_t>(points, scene.points.size());
  for (const Point& p : scene.points) {
    put<uint64_t>(points, p.id);
    for (double c : p.xyz) put<double>(points, c);
    for (uint8_t c : p.rgb) put<uint8_t>(points, c);
    // A fixed value for the point's error field; the text model writes the same 0.5.
    put<double>(points, 0.5);
    put<uint64_t>(points, p.track.size());
    for (const auto& [image, index] : p.track) {
      put<uint32_t>(points, image);
      put<uint32_t>(points, index);
    }
  }
  writeBytes(modelFolder / "points3D.bin", points);
}

void writeColmapTextModel(const Scene& scene, const std::filesystem::path& modelFolder) {
  const Options& o = scene.options;
  std::filesystem::create_directories(modelFolder);
  std::string cameras =
      "# Camera list with one line of data per camera:\n#   CAMERA_ID, MODEL, WIDTH, HEIGHT, PARAMS[]\n"
      "# Number of cameras: 1\n";
  cameras += "1 PINHOLE " + std::to_string(o.width) + " " + std::to_string(o.height) + " " + number(o.focal) + " " +
             number(o.focal) + " " + number(o.width / 2.0) + " " + number(o.height / 2.0) + "\n";
  writeBytes(modelFolder / "cameras.txt", cameras);

  std::string images =
      "# Image list with two lines of data per image:\n"
      "#   IMAGE_ID, QW, QX, QY, QZ, TX, TY, TZ, CAMERA_ID, NAME\n#   POINTS2D[] as (X, Y, POINT3D_ID)\n"
      "# Number of images: " + std::to_string(scene.views.size()) + "\n";
  for (size_t i = 0; i < scene.views.size(); ++i) {
    const View& v = scene.views[i];
    images += std::to_string(i + 1);
    for (double q : v.qvec) {
      images += ' ';
      images += number(q);
    }
    for (double t : v.tvec) {
      images += ' ';
      images += number(t);
    }
    images += " 1 " + v.name + "\n";
    for (size_t k = 0; k < v.points2D.size(); ++k) {
      if (k != 0) images += ' ';
      images += number(v.points2D[k][0]);
      images += ' ';
      images += number(v.points2D[k][1]);
      images += ' ';
      images += std::to_string(v.point3DIds[k]);
    }
    // Written even when the view has no points: the empty line keeps the two lines per image that
    // a reader counts on.
    images += "\n";
  }
  writeBytes(modelFolder / "images.txt", images);

  std::string points =
      "# 3D point list with one line of data per point:\n"
      "#   POINT3D_ID, X, Y, Z, R, G, B, ERROR, TRACK[] as (IMAGE_ID, POINT2D_IDX)\n"
      "# Number of points: " + std::to_string(scene.points.size()) + "\n";
  for (const Point& p : scene.points) {
    points += std::to_string(p.id);
    for (double c : p.xyz) {
      points += ' ';
      points += number(c);
    }
    for (uint8_t c : p.rgb) {
      points += ' ';
      // to_string turns the byte into decimal digits; appending c itself would add a raw
      // character.
      points += std::to_string(c);
    }
    points += " 0.5";
    for (const auto& [image, index] : p.track) {
      points += ' ';
      points += std::to_string(image);
      points += ' ';
      points += std::to_string(index);
    }
    points += "\n";
  }
  writeBytes(modelFolder / "points3D.txt", points);
}

void writeColmapBinary(const Scene& scene, const std::filesystem::path& folder) {
  writeImages(scene, folder);
  writeColmapBinaryModel(scene, folder / "sparse" / "0");
}

void writeColmapText(const Scene& scene, const std::filesystem::path& folder) {
  writeImages(scene, folder);
  writeColmapTextModel(scene, folder / "sparse" / "0");
}

void writeNerfstudio(const Scene& scene, const std::filesystem::path& folder) {
  const Options& o = scene.options;
  writeImages(scene, folder);
  std::string json = "{\n  \"w\": " + std::to_string(o.width) + ",\n  \"h\": " + std::to_string(o.height) +
                     ",\n  \"fl_x\": " + number(o.focal) + ",\n  \"fl_y\": " + number(o.focal) +
                     ",\n  \"cx\": " + number(o.width / 2.0) + ",\n  \"cy\": " + number(o.height / 2.0) +
                     ",\n  \"camera_model\": \"OPENCV\",\n  \"frames\": [";
  for (size_t i = 0; i < scene.views.size(); ++i) {
    const View& v = scene.views[i];
    // Nerfstudio's cameras look down -z with y up: the down and forward columns change sign.
    json += std::string(i ? "," : "") + "\n    {\n      \"file_path\": \"images/" + v.name +
            "\",\n      \"transform_matrix\": [";
    // Three rows of rotation and camera centre, then the fixed last row that completes a 4x4
    // camera-to-world matrix. Unlike the COLMAP files, this stores the centre directly and not the
    // world-to-camera translation.
    for (int r = 0; r < 4; ++r) {
      json += std::string(r ? "," : "") + "\n        [";
      if (r < 3) {
        json += number(v.cameraToWorld[r][0]) + ", " + number(-v.cameraToWorld[r][1]) + ", " +
                number(-v.cameraToWorld[r][2]) + ", " + number(v.centre[r]) + "]";
      } else {
        json += "0, 0, 0, 1]";
      }
    }
    json += "\n      ]\n    }";
  }
  json += "\n  ]\n}\n";
  writeBytes(folder / "transforms.json", json);
}

// Gives each format a folder of its own under root. The images are rendered again for each of the
// three, so the cost grows with every format added.
void writeAll(const Scene& scene, const std::filesystem::path& root) {
  writeColmapBinary(scene, root / "colmap-binary");
  writeColmapText(scene, root / "colmap-text");
  writeNerfstudio(scene, root / "nerfstudio");
}

}  // namespace synthetic
