// A decoded video frame turned into the picture a panorama view draws: its planes converted to
// RGB by the media layer (libswscale), then turned as the track asks. Runs on the frame worker
// (pano_frame_pipeline.h): Qt's own QVideoFrame::toImage draws through an offscreen GL frame,
// which on a software GL driver costs more than a frame's time and belongs to the GUI thread.
#pragma once

#include <QImage>
#include <QTransform>
#include <QVideoFrame>
#include <functional>

namespace nimbrel::viewers {

// Turns one decoded frame into the picture shown; a null picture drops the frame. Called by one
// thread at a time, never the UI thread; it may keep state from frame to frame.
using PanoFrameConverter = std::function<QImage(const QVideoFrame&)>;

// The picture of `frame` as `Format_RGBX8888` (rows padded, see media::RgbaConverter), mirrored
// as the frame says and turned by `trackTransform`; null for a frame that cannot be mapped or whose
// layout is not known. Throws media::MediaError when the scaler refuses the planes.
QImage convertPanoVideoFrame(const QVideoFrame& frame, const QTransform& trackTransform);

// The app's converter for a stream whose track asks for `trackTransform`: keeps its scaler between
// frames.
PanoFrameConverter makePanoFrameConverter(QTransform trackTransform);

}  // namespace nimbrel::viewers
