// The inside of a textured sphere (radius 10) seen from its centre: an equirectangular picture
// wrapped so that, looking straight ahead at yaw 0, the picture's centre is ahead and its right
// half is on the right. Draws with OpenGL, 4x multisampling, mipmapped linear filtering with
// anisotropy 16, the texture unlit.
#pragma once

#include <QImage>
#include <QOpenGLBuffer>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <QOpenGLTexture>
#include <QOpenGLVertexArrayObject>
#include <QOpenGLWidget>
#include <memory>
#include <vector>

#include "app/viewers/panorama/pano_camera.h"

namespace nimbrel::viewers {

struct PanoSphereMesh {
  std::vector<float> vertices;  // x, y, z, u, v per vertex
  std::vector<unsigned> indices;  // triangles
};

// A UV sphere with `segments` steps around and half as many from pole to pole. Texture v = 0 is
// the top of the picture (looking up), u = 0.5 straight ahead (-z).
PanoSphereMesh makePanoSphereMesh(int segments, float radius);

class PanoSphereView : public QOpenGLWidget, protected QOpenGLFunctions {
  Q_OBJECT

 public:
  explicit PanoSphereView(QWidget* parent = nullptr);
  ~PanoSphereView() override;

  // The picture on the sphere; uploaded at the next frame. An empty picture leaves it black.
  void setTextureImage(const QImage& image);
  void setLook(const PanoLook& look);
  const PanoLook& look() const { return look_; }
  // The field of view the rule gives for the current size (re-applied at every resize).
  PanoFieldOfView fieldOfView() const { return applyPanoCameraFieldOfView(width(), height()); }
  // Stops drawing the sphere and frees its texture (the scene's teardown).
  void clearScene();

 protected:
  void initializeGL() override;
  void paintGL() override;

 private:
  void uploadTexture();
  void releaseGl();

  PanoLook look_;
  QImage pendingImage_;
  bool hasPendingImage_ = false;
  bool cleared_ = false;
  QOpenGLShaderProgram program_;
  QOpenGLBuffer vertexBuffer_{QOpenGLBuffer::VertexBuffer};
  QOpenGLBuffer indexBuffer_{QOpenGLBuffer::IndexBuffer};
  QOpenGLVertexArrayObject vertexArray_;
  std::unique_ptr<QOpenGLTexture> texture_;
  int indexCount_ = 0;
};

}  // namespace nimbrel::viewers
