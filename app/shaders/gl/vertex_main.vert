// One splat per instance, in draw order: a quad over its ellipse out to 2 units of the half axes.
layout(binding = 3) uniform usamplerBuffer precomputed;

out vec2 splatPosition;
out vec4 splatColour;

void main() {
  int entry = gl_InstanceID;
  uvec4 a = texelFetch(precomputed, 2 * entry);
  uvec4 b = texelFetch(precomputed, 2 * entry + 1);
  vec2 ba = unpackHalf2x16(a.w);
  splatColour = vec4(unpackHalf2x16(a.z), ba);
  vec2 corner = vec2((gl_VertexID & 1) == 0 ? -2.0 : 2.0, (gl_VertexID & 2) == 0 ? -2.0 : 2.0);
  splatPosition = corner;
  if (!(ba.y > 0.0)) {
    gl_Position = vec4(0.0, 0.0, 2.0, 1.0);  // outside the clip volume: nothing drawn
    return;
  }
  vec2 centre = uintBitsToFloat(a.xy);
  vec2 offset = corner.x * uintBitsToFloat(b.xy) + corner.y * uintBitsToFloat(b.zw);
  gl_Position = vec4(centre + offset, 0.5, 1.0);
}
