/*
 * Picture changes wait on the CPU side until a frame is drawn: setTextureImage only stores the
 * image and asks for a repaint, and paintGL, which runs with the context current, uploads it
 * before drawing. initializeGL builds the shader program and loads the sphere into buffers for
 * each new context. Those objects are freed through releaseGl, which needs the context current,
 * either from the destructor or when the context announces its end. clearScene is final: its flag
 * is not reset, so later pictures are ignored and frames stay black.
 */
#include "app/viewers/panorama/pano_sphere_view.h"

#include <QOpenGLContext>
#include <QOpenGLPixelTransferOptions>
#include <QSurfaceFormat>
#include <cmath>

namespace nimbrel::viewers {

namespace {

// Gives 301 x 151 = 45,451 vertices and 300 x 150 x 6 = 270,000 indices, built once per context.
constexpr int kSphereSegments = 300;

const char* kVertexCore = R"(#version 330 core
in vec3 position;
in vec2 texCoord;
uniform mat4 viewProjection;
out vec2 uv;
void main() {
  uv = texCoord;
  gl_Position = viewProjection * vec4(position, 1.0);
}
)";

const char* kFragmentCore = R"(#version 330 core
in vec2 uv;
uniform sampler2D picture;
out vec4 colour;
void main() { colour = vec4(texture(picture, uv).rgb, 1.0); }
)";

const char* kVertexLegacy = R"(#version 120
attribute vec3 position;
attribute vec2 texCoord;
uniform mat4 viewProjection;
varying vec2 uv;
void main() {
  uv = texCoord;
  gl_Position = viewProjection * vec4(position, 1.0);
}
)";

const char* kFragmentLegacy = R"(#version 120
varying vec2 uv;
uniform sampler2D picture;
void main() { gl_FragColor = vec4(texture2D(picture, uv).rgb, 1.0); }
)";

}  // namespace

// Raises too small a count to 3 steps around and 2 down, the least that still encloses a volume.
PanoSphereMesh makePanoSphereMesh(int segments, float radius) {
  PanoSphereMesh mesh;
  const int around = std::max(3, segments), down = std::max(2, segments / 2);
  mesh.vertices.reserve(std::size_t(around + 1) * std::size_t(down + 1) * 5);
  for (int row = 0; row <= down; ++row) {
    const double v = double(row) / down;
    const double latitude = (0.5 - v) * M_PI;
    // Both loops include their end value, so the seam has two columns at the same place, one with
    // u = 0 and one with u = 1. With a shared column the last strip would run from u near 1 back
    // to 0 and squeeze the whole picture into it.
    for (int column = 0; column <= around; ++column) {
      const double u = double(column) / around;
      const double longitude = (u - 0.5) * 2.0 * M_PI;
      // At u = 0.5, v = 0.5 both angles are 0 and the point is (0, 0, -radius), straight ahead; at
      // u = 0.75 the longitude is 90 degrees and the point is (radius, 0, 0), to the right.
      mesh.vertices.insert(mesh.vertices.end(),
                           {float(radius * std::cos(latitude) * std::sin(longitude)),
                            float(radius * std::sin(latitude)),
                            float(-radius * std::cos(latitude) * std::cos(longitude)), float(u),
                            float(v)});
    }
  }
  const unsigned stride = unsigned(around + 1);
  for (unsigned row = 0; row < unsigned(down); ++row) {
    for (unsigned column = 0; column < unsigned(around); ++column) {
      // Corners of one cell: a and b on this row, c and d below them. With 4 steps around the
      // stride is 5, so row 1, column 2 gives 7, 8, 12 and 13, split along the edge from b to c.
      const unsigned a = row * stride + column, b = a + 1, c = a + stride, d = c + 1;
      mesh.indices.insert(mesh.indices.end(), {a, c, b, b, c, d});
    }
  }
  return mesh;
}

PanoSphereView::PanoSphereView(QWidget* parent) : QOpenGLWidget(parent) {
  QSurfaceFormat surface = format();
  surface.setSamples(4);
  setFormat(surface);
}

PanoSphereView::~PanoSphereView() {
  // Without a context nothing was ever created on the GL side, so there is nothing to free.
  if (context()) {
    // The base class destroys the context after this body: its notice must not reach members
    // that are gone by then.
    context()->disconnect(this);
    makeCurrent();
    releaseGl();
    doneCurrent();
  }
}

void PanoSphereView::releaseGl() {
  texture_.reset();
  vertexArray_.destroy();
  vertexBuffer_.destroy();
  indexBuffer_.destroy();
  program_.removeAllShaders();
}

void PanoSphereView::setTextureImage(const QImage& image) {
  if (cleared_) return;
  pendingImage_ = image;
  hasPendingImage_ = true;
  update();
}

void PanoSphereView::setLook(const PanoLook& look) {
  look_ = look;
  update();
}

void PanoSphereView::clearScene() {
  // Set before the repaint is requested, so the next frame clears to black and stops there.
  cleared_ = true;
  pendingImage_ = QImage();
  hasPendingImage_ = false;
  if (context()) {
    makeCurrent();
    texture_.reset();
    doneCurrent();
  }
  update();
}

void PanoSphereView::initializeGL() {
  initializeOpenGLFunctions();
  const bool core = context()->format().profile() == QSurfaceFormat::CoreProfile;
  program_.addShaderFromSourceCode(QOpenGLShader::Vertex, core ? kVertexCore : kVertexLegacy);
  program_.addShaderFromSourceCode(QOpenGLShader::Fragment, core ? kFragmentCore : kFragmentLegacy);
  // Locations take effect only at link time, so they are bound first; the attribute setup below
  // relies on 0 and 1.
  program_.bindAttributeLocation("position", 0);
  program_.bindAttributeLocation("texCoord", 1);
  program_.link();

  const PanoSphereMesh mesh = makePanoSphereMesh(kSphereSegments, kPanoSphereRadius);
  vertexArray_.create();
  // While bound, the vertex array records the attribute layout and the index buffer, so paintGL
  // has to bind only this one object.
  QOpenGLVertexArrayObject::Binder binder(&vertexArray_);
  vertexBuffer_.create();
  vertexBuffer_.bind();
  vertexBuffer_.allocate(mesh.vertices.data(), int(mesh.vertices.size() * sizeof(float)));
  indexBuffer_.create();
  indexBuffer_.bind();
  indexBuffer_.allocate(mesh.indices.data(), int(mesh.indices.size() * sizeof(unsigned)));
  indexCount_ = int(mesh.indices.size());
  program_.bind();
  program_.enableAttributeArray(0);
  program_.enableAttributeArray(1);
  // Each vertex is five floats, 20 bytes: the position starts at byte 0 and the texture
  // coordinates at byte 12.
  program_.setAttributeBuffer(0, GL_FLOAT, 0, 3, 5 * sizeof(float));
  program_.setAttributeBuffer(1, GL_FLOAT, 3 * sizeof(float), 2, 5 * sizeof(float));
  program_.release();

  // The context can end before the widget does, for instance when the widget moves to another
  // top-level window, so its objects are freed while it still exists.
  connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, [this] {
    makeCurrent();
    releaseGl();
    doneCurrent();
  });
}

void PanoSphereView::uploadTexture() {
  // Cleared before any return, so one stored picture is handled once, even when it is null and
  // only drops the texture.
  hasPendingImage_ = false;
  if (pendingImage_.isNull()) {
    texture_.reset();
    return;
  }
  QImage picture = std::move(pendingImage_);
  pendingImage_ = QImage();
  // A picture past this driver's texture limit is shown at the largest size it takes.
  GLint maxSide = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSide);
  if (maxSide > 0 && (picture.width() > maxSide || picture.height() > maxSide)) {
    // With a limit of 8192, a 16384 x 8192 picture becomes 8192 x 4096.
    picture = picture.scaled(maxSide, maxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  // A video's pictures come as RGBA bytes already, in rows padded for the converter: uploaded as
  // they are, rather than copied once more on this thread.
  const bool asItIs = picture.format() == QImage::Format_RGBX8888 || picture.format() == QImage::Format_RGBA8888;
  const QImage rgba = asItIs ? picture : picture.convertToFormat(QImage::Format_RGBA8888);
  QOpenGLPixelTransferOptions rows;
  rows.setAlignment(4);
  // Row length counts pixels, not bytes: a 1000-pixel row padded to 4096 bytes gives 1024. Without
  // it the padding would be read as picture and each row would slant further.
  rows.setRowLength(int(rgba.bytesPerLine() / 4));
  // A picture of the same size reuses the storage with its filters and wrap modes; only the pixels
  // and the smaller mip levels are renewed.
  if (texture_ && texture_->width() == rgba.width() && texture_->height() == rgba.height()) {
    texture_->setData(QOpenGLTexture::RGBA, QOpenGLTexture::UInt8, rgba.constBits(), &rows);
    texture_->generateMipMaps();
    return;
  }
  // Made by hand so row 0 of the picture is texture row 0 (v = 0, the top of the sphere).
  texture_ = std::make_unique<QOpenGLTexture>(QOpenGLTexture::Target2D);
  texture_->setSize(rgba.width(), rgba.height());
  texture_->setFormat(QOpenGLTexture::RGBA8_UNorm);
  texture_->setMipLevels(texture_->maximumMipLevels());
  texture_->allocateStorage(QOpenGLTexture::RGBA, QOpenGLTexture::UInt8);
  texture_->setData(QOpenGLTexture::RGBA, QOpenGLTexture::UInt8, rgba.constBits(), &rows);
  texture_->generateMipMaps();
  texture_->setMinMagFilters(QOpenGLTexture::LinearMipMapLinear, QOpenGLTexture::Linear);
  // Repeating sideways lets filtering blend the picture's left and right edges at the seam;
  // clamping vertically keeps the top row from blending with the bottom one at the poles.
  texture_->setWrapMode(QOpenGLTexture::DirectionS, QOpenGLTexture::Repeat);
  texture_->setWrapMode(QOpenGLTexture::DirectionT, QOpenGLTexture::ClampToEdge);
  texture_->setMaximumAnisotropy(16.0f);
}

void PanoSphereView::paintGL() {
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  // Comes before the texture check because the upload may create the first texture or remove the
  // current one.
  if (hasPendingImage_) uploadTexture();
  if (cleared_ || !texture_ || !program_.isLinked()) return;
  glDisable(GL_CULL_FACE);  // seen from inside: both faces are drawn
  // From the centre each line of sight meets the sphere once, so there is no depth to sort.
  glDisable(GL_DEPTH_TEST);
  program_.bind();
  program_.setUniformValue("viewProjection",
                           panoViewProjection(look_, fieldOfView(), width(), height()));
  program_.setUniformValue("picture", 0);
  texture_->bind(0);
  {
    QOpenGLVertexArrayObject::Binder binder(&vertexArray_);
    glDrawElements(GL_TRIANGLES, indexCount_, GL_UNSIGNED_INT, nullptr);
  }
  texture_->release(0);
  program_.release();
}

}  // namespace nimbrel::viewers
