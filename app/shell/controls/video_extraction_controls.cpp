/*
 * Builds the four video pickers and ties each to its setting. A segment carries the raw number of
 * an enum case as both title and tag, and the `FromRaw` function handed to `bindSegmentedPicker`
 * leads from such a number back to the enum. Three pickers get their segments in the constructor;
 * the 360 view size has none until `setInputs` brings its options.
 */
#include "app/shell/controls/video_extraction_controls.h"

#include <cstdint>

namespace nimbrel::shell {

namespace {

// One segment per case, titled with its number.
template <class Cases>
std::vector<Segment> segmentsOf(const Cases& cases) {
  std::vector<Segment> segments;
  for (auto value : cases) {
    const auto raw = static_cast<std::int64_t>(value);
    // A case with the raw value 2048 gets the title "2048" and the tag 2048. The segments keep the
    // order of `cases`.
    segments.push_back({QString::number(static_cast<qlonglong>(raw)), raw});
  }
  return segments;
}

}  // namespace

QString StandardVideoResolutionControl::labelText() { return QStringLiteral("Image size"); }

QString StandardVideoResolutionControl::helpText(records::InputKind kind) {
  if (kind == records::InputKind::imageFolder)
    return QStringLiteral("Image-folder count caps are based on the largest source image");
  return QStringLiteral("Regular video frames are saved up to the selected longest edge");
}

StandardVideoResolutionControl::StandardVideoResolutionControl(QWidget* parent)
    : SegmentedPicker(labelText(), 112, parent) {
  // Largest first, the reverse of numeric order.
  setSegments(segmentsOf(records::allStandardVideoFrameResolutionLimits));
  // `inputs_` still has its default kind, none, so the video text shows until `setInputs` brings
  // the real kind.
  setToolTip(helpText(inputs_.inputKind));
}

void StandardVideoResolutionControl::setInputs(Inputs inputs) {
  // Stored first, because the lines below read from `inputs_`; the parameter has been moved from.
  inputs_ = std::move(inputs);
  setToolTip(helpText(inputs_.inputKind));
  bindSegmentedPicker(*this, inputs_.resolution, records::standardVideoFrameResolutionLimitFromRaw);
}

QString StandardVideoFramesPerSecondControl::labelText() { return QStringLiteral("FPS"); }

StandardVideoFramesPerSecondControl::StandardVideoFramesPerSecondControl(QWidget* parent)
    : SegmentedPicker(labelText(), 132, parent) {
  setSegments(segmentsOf(records::allStandardVideoFramesPerSecond));
  setToolTip(tr("Frames per second for standard video extraction"));
}

void StandardVideoFramesPerSecondControl::setInputs(Inputs inputs) {
  inputs_ = std::move(inputs);
  bindSegmentedPicker(*this, inputs_.framesPerSecond, records::standardVideoFramesPerSecondFromRaw);
}

QString SphericalVideoResolutionControl::labelText() { return QStringLiteral("Image size"); }

SphericalVideoResolutionControl::SphericalVideoResolutionControl(QWidget* parent)
    : SegmentedPicker(labelText(), 112, parent) {
  setToolTip(tr("Prepared square view size for 360 video input"));
}

void SphericalVideoResolutionControl::setInputs(Inputs inputs) {
  // Must run before the move below, which overwrites the old options it compares with. Unchanged
  // options keep the segments they have. The second test covers a first call whose options are
  // empty, like the default ones.
  if (inputs.options != inputs_.options || segments().empty())
    setSegments(segmentsOf(inputs.options));
  inputs_ = std::move(inputs);
  // Bound after the segments are in place; a size that is not among them leaves no segment
  // selected.
  bindSegmentedPicker(*this, inputs_.resolution, records::preparedSphericalResolutionLimitFromRaw);
}

QString SphericalFramesPerSecondControl::labelText() { return QStringLiteral("FPS"); }

SphericalFramesPerSecondControl::SphericalFramesPerSecondControl(QWidget* parent)
    : SegmentedPicker(labelText(), 132, parent) {
  setSegments(segmentsOf(records::allSphericalFramesPerSecond));
  setToolTip(tr("Frames per second for 360 video extraction"));
}

void SphericalFramesPerSecondControl::setInputs(Inputs inputs) {
  // The segments stay as the constructor made them, so a repeated call only renews the binding.
  inputs_ = std::move(inputs);
  bindSegmentedPicker(*this, inputs_.framesPerSecond, records::sphericalFramesPerSecondFromRaw);
}

}  // namespace nimbrel::shell
