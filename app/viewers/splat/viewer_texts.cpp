/*
 * Builds the texts of the splat viewer's alerts and overlay, and keeps scale values within bounds.
 * The functions hold no state: the result depends on the arguments alone. Point counts of the
 * capped-scene text go through pointCountText, and menu steps go through clampedViewerScale before
 * they are rounded. The wording is fixed English; the locale only shapes the digits.
 */
#include "app/viewers/splat/viewer_texts.h"

#include <cmath>

namespace nimbrel {

QString pointCountText(std::int64_t count, const QLocale& locale) {
  // Integer division cuts off rather than rounds: 2'999'999 gives "2M".
  if (count >= 1'000'000) return QString::number(count / 1'000'000) + "M";
  return locale.toString(static_cast<qlonglong>(count));
}

QString splatsLeftOutText(std::int64_t count, bool streamed, const QLocale& locale) {
  const bool one = count == 1;
  const QString what = locale.toString(static_cast<qlonglong>(count)) + (one ? " splat" : " splats");
  const QString where = streamed ? " in the part of this file read so far" : " of this file";
  const QString values =
      one ? " has a value that is not finite. It is left out" : " have values that are not finite. They are left out";
  const QString more = streamed ? ", as are any more such splats that stream in" : "";
  return what + where + values + more + "; the rest of the scene is shown.";
}

QString sceneCappedText(std::int64_t fullCount, std::int64_t cappedCount, bool droppedSH,
                        const QLocale& locale) {
  const QString full = pointCountText(fullCount, locale);
  const QString capped = pointCountText(cappedCount, locale);
  if (!droppedSH) {
    return QString::fromUtf8("Limiting scene to %1 points to fit within the device\u2019s available memory "
                             "(original file: %2 points). For rendering the full scene, try converting to "
                             ".rad format.")
        .arg(capped, full);
  }
  // Compares the raw counts, not their texts: 5'400'000 cut to 5'000'000 reads "5M" twice, yet
  // still counts as limited.
  if (cappedCount >= fullCount) {
    return QString::fromUtf8("Loading all %1 points, but dropping SH coefficients for this load to fit within "
                             "the device\u2019s available memory. For rendering the full scene with SH, try "
                             "converting to .rad format.")
        .arg(full);
  }
  return QString::fromUtf8("Limiting scene to %1 points to fit within the device\u2019s available memory "
                           "(original file: %2 points). Dropping SH coefficients for this load as well to "
                           "reduce memory use. For rendering the full scene, try converting to .rad format.")
      .arg(capped, full);
}

QString loadFailedText(const QString& message, const QString& detail) {
  if (detail.isEmpty() || detail == message) return message;
  return message + "\n" + detail;
}

float clampedViewerScale(float scale) {
  // Must come before the limits: fmax and fmin drop a NaN operand, so NaN would end as 0.1, and
  // infinity as 10.
  if (!std::isfinite(scale)) return 1.0f;
  return std::fmin(std::fmax(scale, 0.1f), 10.0f);
}

float roundedScaleStep(float step) {
  // 0.46 becomes 4.6, rounds to 5 and gives 0.5. Clamping first keeps the result within 0.1 .. 10.
  return std::round(clampedViewerScale(step) * 10.0f) / 10.0f;
}

QString sceneScaleText(float scale) {
  // Infinity equals its own trunc, so the finite test keeps it from the integer cast, which is
  // undefined for it.
  if (std::isfinite(scale) && scale == std::trunc(scale)) return QString::number(static_cast<long long>(scale));
  return QString::asprintf("%.1f", static_cast<double>(scale));
}

QString heldBelowLevelText(int level) {
  return QStringLiteral("This machine holds the picture below Quality %1").arg(level);
}

}  // namespace nimbrel
