// The sky sphere around the scene's origin, in scene units.
layout(location = 0) in vec3 vertexPosition;
out vec3 skyDirection;

void main() {
  skyDirection = vertexPosition;
  gl_Position = u.projectionMatrix * u.viewMatrix * vec4(vertexPosition, 1.0);
}
