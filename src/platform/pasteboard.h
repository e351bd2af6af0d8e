#pragma once
// The system clipboard as the paste path needs it: take what it holds, put a text on it marked
// as transient and concealed, and put the saved contents back. Linux backend:
// platform/linux/qt_pasteboard.h (the Qt clipboard, run on the GUI thread); tests may use their
// own double. Implementations may be called from any thread and do their own thread hops.

#include <string>
#include <vector>

namespace tavrin {

class Pasteboard {
 public:
  // One representation: a MIME type and its bytes.
  struct Entry {
    std::string type;
    std::string data;
    bool operator==(const Entry&) const = default;
  };
  using Contents = std::vector<Entry>;

  // Marker types a pasted text carries so clipboard managers and sync skip it.
  static constexpr const char* kTransientType = "org.nspasteboard.TransientType";
  static constexpr const char* kConcealedType = "org.nspasteboard.ConcealedType";
  static constexpr const char* kPasswordManagerHintType = "x-kde-passwordManagerHint";
  static constexpr const char* kPasswordManagerHintValue = "secret";

  virtual ~Pasteboard() = default;
  // The representations the clipboard holds now, in its order; empty when it holds nothing.
  virtual Contents save() = 0;
  // Replaces the contents with the text plus the marker types.
  virtual void putMarkedText(const std::string& text) = 0;
  // Replaces the contents with `contents`; empty contents leave the clipboard empty.
  virtual void restore(const Contents& contents) = 0;
};

}  // namespace tavrin
