// The four pickers that set how frames are taken from video inputs: the longest edge and the
// frame rate of ordinary video, the square view size and the frame rate of 360 video. Each is a
// segmented picker bound to one preparation setting; picking a segment writes the setting at
// once, and the control keeps nothing of its own.
#pragma once

#include <vector>

#include <QString>

#include "app/records/preparation_settings.h"
#include "app/records/workspace_enums.h"
#include "app/shell/controls/segmented_picker.h"
#include "app/shell/controls/value_binding.h"

namespace nimbrel::shell {

class StandardVideoResolutionControl : public SegmentedPicker {
  Q_OBJECT
 public:
  struct Inputs {
    ValueBinding<records::StandardVideoFrameResolutionLimit> resolution;
    records::InputKind inputKind = records::InputKind::none;
  };
  static QString labelText();
  // The hover help for the input's kind.
  static QString helpText(records::InputKind kind);
  explicit StandardVideoResolutionControl(QWidget* parent = nullptr);
  void setInputs(Inputs inputs);

 private:
  Inputs inputs_;
};

class StandardVideoFramesPerSecondControl : public SegmentedPicker {
  Q_OBJECT
 public:
  struct Inputs {
    ValueBinding<records::StandardVideoFramesPerSecond> framesPerSecond;
  };
  static QString labelText();
  explicit StandardVideoFramesPerSecondControl(QWidget* parent = nullptr);
  void setInputs(Inputs inputs);

 private:
  Inputs inputs_;
};

class SphericalVideoResolutionControl : public SegmentedPicker {
  Q_OBJECT
 public:
  struct Inputs {
    ValueBinding<records::PreparedSphericalResolutionLimit> resolution;
    // The sizes offered, in order.
    std::vector<records::PreparedSphericalResolutionLimit> options;
  };
  static QString labelText();
  explicit SphericalVideoResolutionControl(QWidget* parent = nullptr);
  void setInputs(Inputs inputs);

 private:
  Inputs inputs_;
};

class SphericalFramesPerSecondControl : public SegmentedPicker {
  Q_OBJECT
 public:
  struct Inputs {
    ValueBinding<records::SphericalFramesPerSecond> framesPerSecond;
  };
  static QString labelText();
  explicit SphericalFramesPerSecondControl(QWidget* parent = nullptr);
  void setInputs(Inputs inputs);

 private:
  Inputs inputs_;
};

}  // namespace nimbrel::shell
