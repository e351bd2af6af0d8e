#pragma once
// Layout changes of a window held back while a mouse button pressed in it is down. A widget that
// moves under a held press loses its click: the release goes to the pressed widget at the point
// the pointer now has in it, outside the widget that moved. Views whose rows move or reflow hand
// their change to runOrDefer(), which runs it at once or, while a press in the view's window is
// held, right after the release has reached the pressed widget.
//
// GUI thread only.

#include <functional>

class QObject;
class QWidget;

namespace tavrin::held_press {

// Runs `change` now, unless a mouse button pressed in `view`'s window is still down: then it runs
// after the release, in place of an earlier change held back under the same `key` (and not at
// all once `key` is destroyed).
void runOrDefer(const QWidget* view, QObject* key, std::function<void()> change);

}  // namespace tavrin::held_press
