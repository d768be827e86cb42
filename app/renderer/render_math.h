// The renderer's small vector and matrix helpers: 4 x 4 single-precision matrices stored by
// columns and applied to column vectors, right-handed, the camera looking along -z, clip depth
// 0 (near) to 1 (far), angles in radians. The scene's y axis points down.
#pragma once

#include <array>

namespace nimbrel {

struct Vec3 {
  float x = 0;
  float y = 0;
  float z = 0;
  bool operator==(const Vec3&) const = default;
};

Vec3 operator+(Vec3 a, Vec3 b);
Vec3 operator-(Vec3 a, Vec3 b);
Vec3 operator*(float s, Vec3 v);
float dot(Vec3 a, Vec3 b);
Vec3 cross(Vec3 a, Vec3 b);
float length(Vec3 v);
Vec3 normalize(Vec3 v);

// Column-major: m[4 * column + row].
struct Mat4 {
  std::array<float, 16> m{};
  float at(int row, int column) const { return m[4 * column + row]; }
  static Mat4 identity();
  bool operator==(const Mat4&) const = default;
};

Mat4 operator*(const Mat4& a, const Mat4& b);
// M p for the point p (w = 1), without the perspective divide.
std::array<float, 4> transformPoint(const Mat4& matrix, Vec3 p);

struct CameraBasis {
  Vec3 forward;  // d = (-sin(yaw) sin(pitch), cos(pitch), cos(yaw) sin(pitch))
  Vec3 side;     // normalize(d x (0, 1, 0))
  Vec3 up;       // normalize(d x side)
};

// Pitch is measured from the +y axis, so pitch pi/2 looks horizontally.
CameraBasis cameraBasis(float yaw, float pitch);
// v turned by `angle` about the normalised axis (Rodrigues, right-handed).
Vec3 rotate(Vec3 v, Vec3 axis, float angle);
Mat4 lookAt(Vec3 eye, Vec3 target, Vec3 up);
Mat4 rotationMatrix(float angle, Vec3 axis);
Mat4 perspective(float fovyRadians, float aspect, float nearZ, float farZ);

}  // namespace nimbrel
