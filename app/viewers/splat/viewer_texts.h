// The splat viewer's fixed texts and the small value rules its controls share.
#pragma once

#include <QLocale>
#include <QString>

#include <cstdint>

namespace nimbrel {

// A count of points as the capped-scene alert shows it: whole millions with "M" ("5M") from a
// million up, the locale's grouped integer below (a "0M" would say nothing).
QString pointCountText(std::int64_t count, const QLocale& locale);

// The scene-capped alert's informative text for the file's full count and the loaded count.
QString sceneCappedText(std::int64_t fullCount, std::int64_t cappedCount, bool droppedSH,
                        const QLocale& locale);

inline constexpr const char* kSceneCappedTitle = "Please Wait";

// The note that splats with values that are not finite were left out: `count` of them in the
// file, or in the part read so far of a `streamed` one.
QString splatsLeftOutText(std::int64_t count, bool streamed, const QLocale& locale);

inline constexpr const char* kSplatsLeftOutTitle = "Damaged Splats Left Out";

// The load-failed alert's informative text: the renderer's message, then the error's own text on
// a line of its own when there is one that says more.
QString loadFailedText(const QString& message, const QString& detail);

// The overlay's note while the frame pacing holds the picture below the chosen quality level.
QString heldBelowLevelText(int level);

// 1.0 when not finite, else limited to 0.1 .. 10.
float clampedViewerScale(float scale);
// A scale step of the menu: clamped, then rounded to one decimal.
float roundedScaleStep(float step);
// "1", "10" for whole values, else one decimal ("0.5").
QString sceneScaleText(float scale);

}  // namespace nimbrel
