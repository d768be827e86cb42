/*
 * Builds the view, rotation and projection matrices and the camera's axes from a few vector
 * operations. Directions pass through normalize before they serve as axes, so callers may give
 * them any non-zero length. Each function works on its arguments alone and shares no state. In a
 * product a * b, the matrix b acts on the point first.
 */
#include "app/renderer/render_math.h"

#include <cmath>

namespace nimbrel {

Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 operator*(float s, Vec3 v) { return {s * v.x, s * v.y, s * v.z}; }
float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 cross(Vec3 a, Vec3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
float length(Vec3 v) { return std::sqrt(dot(v, v)); }
Vec3 normalize(Vec3 v) {
  const float l = length(v);
  // A zero vector comes back unchanged instead of being divided by zero, so a degenerate direction
  // stays zero in what is built from it.
  return l > 0 ? (1.0f / l) * v : v;
}

Mat4 Mat4::identity() {
  Mat4 r;
  r.m[0] = r.m[5] = r.m[10] = r.m[15] = 1;
  return r;
}

Mat4 operator*(const Mat4& a, const Mat4& b) {
  Mat4 r;
  for (int c = 0; c < 4; ++c) {
    for (int row = 0; row < 4; ++row) {
      float sum = 0;
      for (int k = 0; k < 4; ++k) sum += a.at(row, k) * b.at(k, c);
      r.m[4 * c + row] = sum;
    }
  }
  return r;
}

std::array<float, 4> transformPoint(const Mat4& matrix, Vec3 p) {
  std::array<float, 4> r{};
  for (int row = 0; row < 4; ++row) {
    r[row] = matrix.at(row, 0) * p.x + matrix.at(row, 1) * p.y + matrix.at(row, 2) * p.z +
             matrix.at(row, 3);
  }
  return r;
}

CameraBasis cameraBasis(float yaw, float pitch) {
  const Vec3 d{-std::sin(yaw) * std::sin(pitch), std::cos(pitch), std::cos(yaw) * std::sin(pitch)};
  // At yaw 0 and pitch pi/2, d is (0, 0, 1), r is (-1, 0, 0) and u is (0, -1, 0): up is -y because
  // the scene's y points down. With d along y the cross product vanishes, and side and up are both
  // zero.
  const Vec3 r = normalize(cross(d, {0, 1, 0}));
  const Vec3 u = normalize(cross(d, r));
  return {d, r, u};
}

Vec3 rotate(Vec3 v, Vec3 axis, float angle) {
  const Vec3 k = normalize(axis);
  const float c = std::cos(angle);
  const float s = std::sin(angle);
  return c * v + s * cross(k, v) + ((1 - c) * dot(k, v)) * k;
}

Mat4 lookAt(Vec3 eye, Vec3 target, Vec3 up) {
  // Points from the target back to the eye, because the camera looks along -z.
  const Vec3 f = normalize(eye - target);
  const Vec3 s = normalize(cross(up, f));
  // Needs no normalising: f and s are already perpendicular unit vectors.
  const Vec3 u = cross(f, s);
  Mat4 r = Mat4::identity();
  const Vec3 rows[3] = {s, u, f};
  for (int row = 0; row < 3; ++row) {
    r.m[4 * 0 + row] = rows[row].x;
    r.m[4 * 1 + row] = rows[row].y;
    r.m[4 * 2 + row] = rows[row].z;
    // Moves the eye to the origin: for an eye at (0, 0, 5) looking at the origin, the z row gets
    // -5.
    r.m[4 * 3 + row] = -dot(rows[row], eye);
  }
  return r;
}

Mat4 rotationMatrix(float angle, Vec3 axis) {
  const Vec3 a = normalize(axis);
  const float c = std::cos(angle);
  const float s = std::sin(angle);
  const float t = 1 - c;
  Mat4 r = Mat4::identity();
  // Columns of the right-handed rotation about a.
  r.m[0] = t * a.x * a.x + c;
  r.m[1] = t * a.x * a.y + s * a.z;
  r.m[2] = t * a.x * a.z - s * a.y;
  r.m[4] = t * a.x * a.y - s * a.z;
  r.m[5] = t * a.y * a.y + c;
  r.m[6] = t * a.y * a.z + s * a.x;
  r.m[8] = t * a.x * a.z + s * a.y;
  r.m[9] = t * a.y * a.z - s * a.x;
  r.m[10] = t * a.z * a.z + c;
  return r;
}

Mat4 perspective(float fovyRadians, float aspect, float nearZ, float farZ) {
  const float ys = 1.0f / std::tan(fovyRadians * 0.5f);
  const float xs = ys / aspect;
  // With m[14], this maps z = -nearZ to 0, and z = -farZ to zs * (nearZ - farZ) = farZ, which the
  // divide by w = farZ turns into 1.
  const float zs = farZ / (nearZ - farZ);
  Mat4 r;
  r.m[0] = xs;
  r.m[5] = ys;
  r.m[10] = zs;
  // Makes w equal to -z, the distance in front of the camera, for the perspective divide.
  r.m[11] = -1;
  r.m[14] = zs * nearZ;
  return r;
}

}  // namespace nimbrel
