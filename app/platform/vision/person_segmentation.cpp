/*
 * Finds people with a detector and merges one refined mask per person into a mask of the picture's
 * size. Each box is clipped, grown into a crop, reduced and cut; the result is scaled back and
 * combined by maximum. Boxes are handled one after another in sorted order, with a checkpoint
 * before each.
 */
#include "app/platform/vision/person_segmentation.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <tuple>

#include "app/platform/image/image_resize.h"
#include "app/platform/vision/opencv_vision_segmenter.h"
#include "app/platform/vision/seeded_grab_cut.h"

namespace nimbrel::vision {

namespace {

// Built on the first call and shared afterwards; C++ makes the initialisation of a local static
// thread-safe.
const cv::HOGDescriptor& peopleDetector() {
  static const cv::HOGDescriptor detector = [] {
    cv::HOGDescriptor made;
    made.setSVMDetector(cv::HOGDescriptor::getDefaultPeopleDetector());
    return made;
  }();
  return detector;
}

}  // namespace

std::vector<cv::Rect> detectPeople(const cv::Mat& picture) {
  std::vector<cv::Rect> found;
  std::vector<double> weights;
  const cv::Size window = peopleDetector().winSize;
  // No window fits in such a picture, so the answer is empty without a scan.
  if (picture.cols < window.width || picture.rows < window.height) return found;
  peopleDetector().detectMultiScale(picture, found, weights, 0, cv::Size(8, 8), cv::Size(), 1.05,
                                    2);
  std::vector<cv::Rect> boxes;
  const cv::Rect bounds(0, 0, picture.cols, picture.rows);
  for (const cv::Rect& box : found) {
    // A detected box may reach past the picture's edge; later steps index the picture with it.
    const cv::Rect clipped = box & bounds;
    if (clipped.area() > 0) boxes.push_back(clipped);
  }
  // Comparing all four fields leaves only identical boxes tied, so the order is fully determined.
  std::sort(boxes.begin(), boxes.end(), [](const cv::Rect& a, const cv::Rect& b) {
    return std::tie(a.y, a.x, a.height, a.width) < std::tie(b.y, b.x, b.height, b.width);
  });
  return boxes;
}

cv::Rect grownPersonBox(const cv::Rect& box, cv::Size bounds) {
  // A 200 x 400 box gets 10 and 20 on each side, so it grows to 220 x 440 before clipping.
  const int dx = static_cast<int>(std::lround(box.width * personBoxGrowth / 2));
  const int dy = static_cast<int>(std::lround(box.height * personBoxGrowth / 2));
  const cv::Rect grown(box.x - dx, box.y - dy, box.width + 2 * dx, box.height + 2 * dy);
  return grown & cv::Rect(0, 0, bounds.width, bounds.height);
}

void addRefinedPerson(const cv::Mat& picture, const cv::Rect& box, cv::Mat& mask,
                      const RequestCheckpoint& checkpoint) {
  const cv::Rect inside = box & cv::Rect(0, 0, picture.cols, picture.rows);
  if (inside.area() == 0) return;
  const cv::Rect crop = grownPersonBox(inside, picture.size());
  const image::FittedSize fitted =
      image::fittedSize(crop.width, crop.height, personRefinementMaximumPixelSize);
  const cv::Size scaledSize(static_cast<int>(fitted.width), static_cast<int>(fitted.height));
  // The two scales can differ slightly, since the fitted sides are whole pixels. For a 200 x 400
  // box in its 220 x 440 crop, reduced to 128 x 256, both are about 0.58: the corners (10, 20) and
  // (210, 420) become (5, 11) and (123, 245), a 118 x 234 rectangle.
  const double sx = static_cast<double>(scaledSize.width) / crop.width;
  const double sy = static_cast<double>(scaledSize.height) / crop.height;
  // The box in the reduced crop, rounded outwards so it never loses a row of the person.
  const int x0 = std::clamp(static_cast<int>(std::floor((inside.x - crop.x) * sx)), 0, scaledSize.width);
  const int y0 = std::clamp(static_cast<int>(std::floor((inside.y - crop.y) * sy)), 0, scaledSize.height);
  const int x1 = std::clamp(static_cast<int>(std::ceil((inside.br().x - crop.x) * sx)), x0, scaledSize.width);
  const int y1 = std::clamp(static_cast<int>(std::ceil((inside.br().y - crop.y) * sy)), y0, scaledSize.height);
  const cv::Rect rect(x0, y0, x1 - x0, y1 - y0);

  cv::Mat refined;
  if (grabCutCanRun(scaledSize, rect)) {
    cv::Mat scaled;
    if (scaledSize == crop.size()) {
      scaled = picture(crop);
    } else {
      cv::resize(picture(crop), scaled, scaledSize, 0, 0, cv::INTER_AREA);
    }
    const cv::Mat cut = seededGrabCut(scaled, rect, checkpoint);
    if (scaledSize == crop.size()) {
      refined = cut;
    } else {
      // Linear interpolation gives the edges values between 0 and 255.
      cv::resize(cut, refined, crop.size(), 0, 0, cv::INTER_LINEAR);
    }
  } else {
    // Happens, for example, when the box fills the picture: clipping leaves no border to sample as
    // background.
    refined = cv::Mat::zeros(crop.size(), CV_8UC1);
    refined(cv::Rect(inside.x - crop.x, inside.y - crop.y, inside.width, inside.height))
        .setTo(cv::Scalar(255));
  }
  // `target` shares the mask's memory, so the maximum is written straight into it and an
  // overlapping neighbour is not erased.
  cv::Mat target = mask(crop);
  cv::max(target, refined, target);
}

cv::Mat personMask(const cv::Mat& picture, const RequestCheckpoint& checkpoint) {
  cv::Mat mask = cv::Mat::zeros(picture.size(), CV_8UC1);
  for (const cv::Rect& box : detectPeople(picture)) {
    if (checkpoint) checkpoint();
    addRefinedPerson(picture, box, mask, checkpoint);
  }
  return mask;
}

}  // namespace nimbrel::vision
