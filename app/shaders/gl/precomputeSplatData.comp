// Per frame, per visible splat in draw order: project the Gaussian, evaluate its colour (with
// the scene's SH) and store what the vertex stage needs, so the four vertices of a splat do the
// work once.
layout(local_size_x = 256) in;

layout(binding = 0) uniform usamplerBuffer depthIndex;  // RG32UI: depth key, splat index
layout(binding = 1) uniform usamplerBuffer splats;      // RGBA32UI: two texels per Splat
layout(binding = 2) uniform usamplerBuffer shCoefficients;  // R16UI halves, RGB triples
layout(binding = 0, rgba32ui) uniform writeonly uimageBuffer precomputed;

const float kNear = 0.01;

vec3 shRest(uint splat, vec3 dir) {
  const float C1 = 0.4886025;
  const float C2[5] = float[](1.0925484, -1.0925484, 0.3153916, -1.0925484, 0.5462742);
  const float C3[7] = float[](-0.5900436, 2.8906114, -0.4570458, 0.3731763, -0.4570458,
                              1.4453057, -0.5900436);
  uint count = (u.shDegree + 1u) * (u.shDegree + 1u) - 1u;
  uint base = splat * count * 3u;
  float x = dir.x, y = dir.y, z = dir.z;
  float basis[15];
  basis[0] = -C1 * y;
  basis[1] = C1 * z;
  basis[2] = -C1 * x;
  float xx = x * x, yy = y * y, zz = z * z, xy = x * y, yz = y * z, xz = x * z;
  basis[3] = C2[0] * xy;
  basis[4] = C2[1] * yz;
  basis[5] = C2[2] * (2.0 * zz - xx - yy);
  basis[6] = C2[3] * xz;
  basis[7] = C2[4] * (xx - yy);
  basis[8] = C3[0] * y * (3.0 * xx - yy);
  basis[9] = C3[1] * xy * z;
  basis[10] = C3[2] * y * (4.0 * zz - xx - yy);
  basis[11] = C3[3] * z * (2.0 * zz - 3.0 * xx - 3.0 * yy);
  basis[12] = C3[4] * x * (4.0 * zz - xx - yy);
  basis[13] = C3[5] * z * (xx - yy);
  basis[14] = C3[6] * x * (xx - 3.0 * yy);
  vec3 sum = vec3(0.0);
  for (uint k = 0u; k < count && k < 15u; ++k) {
    vec3 c = vec3(unpackHalf2x16(texelFetch(shCoefficients, int(base + 3u * k)).r).x,
                  unpackHalf2x16(texelFetch(shCoefficients, int(base + 3u * k + 1u)).r).x,
                  unpackHalf2x16(texelFetch(shCoefficients, int(base + 3u * k + 2u)).r).x);
    sum += basis[k] * c;
  }
  return sum;
}

void skip(int entry) {
  imageStore(precomputed, 2 * entry, uvec4(0u));
  imageStore(precomputed, 2 * entry + 1, uvec4(0u));
}

void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= u.indexedSplatCount) return;
  int entry = int(i);
  uint splat = texelFetch(depthIndex, int(u.startIndex + i)).g;
  if (splat >= u.splatCount) { skip(entry); return; }
  uvec4 a = texelFetch(splats, int(2u * splat));
  uvec4 b = texelFetch(splats, int(2u * splat + 1u));
  vec3 position = uintBitsToFloat(a.xyz);
  vec2 rg = unpackHalf2x16(a.w);
  vec2 ba = unpackHalf2x16(b.x);
  vec2 c0 = unpackHalf2x16(b.y);  // Sxx, Sxy
  vec2 c1 = unpackHalf2x16(b.z);  // Sxz, Syy
  vec2 c2 = unpackHalf2x16(b.w);  // Syz, Szz
  float alpha = clamp(ba.y, 0.0, 1.0);
  if (!(alpha > 0.0)) { skip(entry); return; }

  vec4 view = u.viewMatrix * vec4(position, 1.0);
  float depth = -view.z;
  if (!(depth > kNear)) { skip(entry); return; }
  vec4 clip = u.projectionMatrix * view;
  vec2 ndc = clip.xy / clip.w;
  if (any(greaterThan(abs(ndc), vec2(1.3)))) { skip(entry); return; }

  vec2 screen = vec2(u.screenSize);
  mat3 sigma = mat3(c0.x, c0.y, c1.x, c0.y, c1.y, c2.x, c1.x, c2.x, c2.y);
  mat3 W = mat3(u.viewMatrix);
  vec2 focal = vec2(u.projectionMatrix[0][0], u.projectionMatrix[1][1]) * screen * 0.5;
  // The projection's Jacobian in pixels (columns), at the splat's view-space position.
  mat3 J = mat3(focal.x / depth, 0.0, 0.0,
                0.0, focal.y / depth, 0.0,
                focal.x * view.x / (depth * depth), focal.y * view.y / (depth * depth), 0.0);
  mat3 T = J * W;
  mat3 cov = T * sigma * transpose(T);
  float ca = cov[0][0] + 0.3, cb = cov[0][1], cc = cov[1][1] + 0.3;
  float mid = 0.5 * (ca + cc);
  float radius = length(vec2(0.5 * (ca - cc), cb));
  float lambda1 = mid + radius;
  float lambda2 = max(mid - radius, 0.1);
  if (!(lambda1 > 0.0) || isinf(lambda1) || isnan(lambda1)) { skip(entry); return; }
  vec2 v1 = abs(cb) > 1e-12 ? normalize(vec2(cb, lambda1 - ca))
                            : (ca >= cc ? vec2(1.0, 0.0) : vec2(0.0, 1.0));
  vec2 v2 = vec2(-v1.y, v1.x);
  vec2 axis1 = min(sqrt(2.0 * lambda1), 1024.0) * v1;
  vec2 axis2 = min(sqrt(2.0 * lambda2), 1024.0) * v2;
  if (u.pointSize < 2.0) {
    // Far away the scene is drawn as small round points of pointSize pixels.
    axis1 = vec2(u.pointSize, 0.0);
    axis2 = vec2(0.0, u.pointSize);
  }

  vec3 colour = vec3(rg, ba.x);
  if (u.shDegree > 0u) {
    vec3 eye = u.eye.xyz;
    if (u.axisFlip > 0.5) eye = vec3(eye.x, -eye.y, -eye.z);
    vec3 dir = normalize(position - eye);
    vec3 display = pow(clamp(colour, 0.0, 1.0), vec3(1.0 / 2.2)) + shRest(splat, dir);
    colour = pow(clamp(display, 0.0, 1.0), vec3(2.2));
  }
  float luma = dot(colour, vec3(0.2126, 0.7152, 0.0722));
  colour = mix(vec3(luma), colour, u.saturation);
  colour = max(colour - vec3(u.blackPoint), vec3(0.0)) / max(1.0 - u.blackPoint, 1e-3);
  colour *= u.colorTint.rgb;
  // The start-up reveal: the scene fades in from its centre outwards.
  float reveal = clamp(u.animationProgress * 1.5 - 0.5 * min(length(position) / 20.0, 1.0), 0.0, 1.0);
  alpha *= reveal;

  imageStore(precomputed, 2 * entry,
             uvec4(floatBitsToUint(ndc), packHalf2x16(colour.rg), packHalf2x16(vec2(colour.b, alpha))));
  imageStore(precomputed, 2 * entry + 1,
             uvec4(floatBitsToUint(axis1 * 2.0 / screen), floatBitsToUint(axis2 * 2.0 / screen)));
}
