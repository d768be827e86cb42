// Rows and cards that appear and disappear with the window's spring: a fade together with a slide
// from one edge. With animations off (tests) the change lands at once.
#pragma once

class QWidget;

namespace nimbrel::shell {

enum class TransitionEdge { top, trailing };

// Shows or hides `widget` (which sits in a layout), fading it and sliding it in from, or out
// towards, `edge`. A widget already in the asked state is left alone; a newer call replaces a
// running one.
void setVisibleWithTransition(QWidget* widget, bool visible, TransitionEdge edge);

}  // namespace nimbrel::shell
