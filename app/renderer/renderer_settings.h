// The renderer's enumerations with their raw texts, and its callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/renderer/camera.h"

namespace nimbrel {

// Which plain depth sort a frame asks for when no LOD tree is drawn.
enum class SortAlgorithm { radix, mps };
// The sky behind the splats; `automatic` is the raw text "auto".
enum class SkyBoxMode { automatic, on, off, blueSky };

std::string_view rawText(SortAlgorithm value);       // "Radix", "MPS"
std::string_view rawText(SkyBoxMode value);          // "auto", "on", "off", "blueSky"
std::string_view rawText(CameraRotationMode value);  // "orbit", "headTurn"
// Exact texts only (letter case included); anything else gives none.
std::optional<SortAlgorithm> sortAlgorithmFromRaw(std::string_view text);
std::optional<SkyBoxMode> skyBoxModeFromRaw(std::string_view text);
std::optional<CameraRotationMode> cameraRotationModeFromRaw(std::string_view text);

// Set by the viewer before a load; every call is made on the main thread.
struct RendererCallbacks {
  std::function<void()> onLoadComplete;
  std::function<void(const std::string& title, const std::string& message)> onLoadFailed;
  std::function<void(std::int64_t fullCount, std::int64_t keptCount)> onSceneCapped;
  std::function<void()> onInitialRADRevealReady;
  std::function<void(bool active)> onFlyModeChanged;
  std::function<void(float normalizedSpeed)> onFlySpeedChanged;
  // A sort published a new draw order: the read buffer's first visibleCountForDraw records.
  std::function<void()> onOrderPublished;
};

// The view the renderer draws into, as far as the setters touch it.
class RendererView {
 public:
  virtual ~RendererView() = default;
  virtual void setPaused(bool paused) = 0;
};

}  // namespace nimbrel
