#include "app/viewers/splat/device_compatibility.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QSurfaceFormat>

#include "platform/compute/device.h"

namespace nimbrel {

bool openGL43CoreAvailable() {
  QSurfaceFormat wanted;
  wanted.setVersion(4, 3);
  wanted.setProfile(QSurfaceFormat::CoreProfile);
  QOpenGLContext context;
  context.setFormat(wanted);
  // A driver may hand back a lower version than asked for instead of failing.
  if (!context.create()) return false;
  const QSurfaceFormat got = context.format();
  if (got.version() < qMakePair(4, 3) || got.profile() != QSurfaceFormat::CoreProfile) return false;
  QOffscreenSurface surface;
  surface.setFormat(got);
  surface.create();
  if (!surface.isValid()) return false;
  const bool current = context.makeCurrent(&surface);
  if (current) context.doneCurrent();
  return current;
}

bool computeDeviceAvailable() { return compute::chooseDevice().has_value(); }

DeviceProbe systemDeviceProbe() { return {openGL43CoreAvailable, computeDeviceAvailable}; }

bool isDeviceCompatible(const DeviceProbe& probe) {
  return probe.hasOpenGL43Core && probe.hasComputeDevice && probe.hasOpenGL43Core() && probe.hasComputeDevice();
}

}  // namespace nimbrel
