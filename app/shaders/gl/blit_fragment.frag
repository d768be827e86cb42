// Copies the rendered frame to the window, filtered linearly when the sizes differ. The source
// is an sRGB texture (sampled as linear light); the window's framebuffer is linear, so the copy
// encodes sRGB itself unless that framebuffer does it.
in vec2 blitCoordinate;
layout(binding = 0) uniform sampler2D frame;
uniform bool encodeSrgb;
layout(location = 0) out vec4 fragColour;

vec3 srgbEncode(vec3 linear) {
  vec3 c = clamp(linear, 0.0, 1.0);
  return mix(c * 12.92, 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055, step(vec3(0.0031308), c));
}

void main() {
  vec3 colour = texture(frame, blitCoordinate).rgb;
  fragColour = vec4(encodeSrgb ? srgbEncode(colour) : colour, 1.0);
}
