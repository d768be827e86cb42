// The Gaussian's falloff over the quad, premultiplied for back-to-front "over" blending.
in vec2 splatPosition;
in vec4 splatColour;
layout(location = 0) out vec4 fragColour;

void main() {
  float r2 = dot(splatPosition, splatPosition);
  if (r2 > 4.0) discard;
  float alpha = min(0.99, splatColour.a * exp(-r2));
  if (alpha < 1.0 / 255.0) discard;
  fragColour = vec4(splatColour.rgb * alpha, alpha);
}
