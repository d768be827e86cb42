// Whether this machine can show a splat scene at all: the frame draws on an OpenGL 4.3 core
// context and the renderer computes on an OpenCL device. Both are asked once, before the viewer
// makes its view, so a machine lacking either gets the "Incompatible Device" view instead of a
// view that fails on its first frame.
#pragma once

#include <functional>

namespace nimbrel {

struct DeviceProbe {
  std::function<bool()> hasOpenGL43Core;
  std::function<bool()> hasComputeDevice;
};

// The real questions: a probe context on an offscreen surface, and the compute layer's device
// choice. Needs a QGuiApplication.
DeviceProbe systemDeviceProbe();

// True when both answers are yes; a question left empty counts as no.
bool isDeviceCompatible(const DeviceProbe& probe);

bool openGL43CoreAvailable();
bool computeDeviceAvailable();

}  // namespace nimbrel
