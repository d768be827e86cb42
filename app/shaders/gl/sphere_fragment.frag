// The sky texture mapped as the mesh is built (x: angle around y from +x towards +z, y: angle
// from +y); blue-sky mode replaces it with a gradient from the horizon to the zenith (the
// scene's up is -y, +y with the axis flip).
in vec3 skyDirection;
layout(binding = 0) uniform sampler2D skyTexture;
uniform bool hasSkyTexture;
layout(location = 0) out vec4 fragColour;

const float kPi = 3.14159265358979;

void main() {
  vec3 dir = normalize(skyDirection);
  if (u.skyMode > 0.5) {
    float up = u.axisFlip > 0.5 ? dir.y : -dir.y;
    vec3 horizon = vec3(0.55, 0.70, 0.90);
    vec3 zenith = vec3(0.08, 0.25, 0.65);
    vec3 ground = vec3(0.25, 0.25, 0.28);
    vec3 sky = up >= 0.0 ? mix(horizon, zenith, sqrt(up)) : mix(horizon, ground, sqrt(-up));
    fragColour = vec4(sky, 1.0);
    return;
  }
  if (!hasSkyTexture) {
    fragColour = vec4(0.0, 0.0, 0.0, 1.0);
    return;
  }
  float phi = atan(dir.z, dir.x);
  vec2 uv = vec2(fract(phi / (2.0 * kPi) + 1.0), acos(clamp(dir.y, -1.0, 1.0)) / kPi);
  // Across the seam at phi = 0 the u derivative jumps by one: take it from the shifted angle.
  vec2 shifted = vec2(fract(uv.x + 0.5), uv.y);
  vec2 dx = dFdx(uv), dy = dFdy(uv);
  vec2 sdx = dFdx(shifted), sdy = dFdy(shifted);
  if (abs(dx.x) > 0.5 || abs(dy.x) > 0.5) { dx = sdx; dy = sdy; }
  fragColour = vec4(textureGrad(skyTexture, uv, dx, dy).rgb, 1.0);
}
