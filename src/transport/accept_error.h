#pragma once
// How a listener treats a failed accept.

#include <system_error>

namespace tavrin {

// Whether accepting works again later after `ec` from an accept: true for resource exhaustion
// (out of descriptors, memory or buffers) and for network errors of the one connection that
// was being taken; false for errors of the listening socket itself.
bool isTransientAcceptError(const std::error_code& ec);

}  // namespace tavrin
