/*
 * Adds a virtual display through the backend, registers its modes and switches it to a requested
 * size, trying again on a timer until the switch shows. createRetina() makes the display,
 * registers modes with apply() and then tries selectMode(); selectRetina() goes straight to
 * selectMode(). Both hand a failed first try to retrySelect(). Sizes pass through fit() before
 * they reach the backend, so registered and selected modes are scaled by the same rule. Each new
 * selection raises selectGeneration_, which is how a pending retry learns that it has been
 * superseded.
 */
#include "hostcore/virtual_display_manager.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "hostcore/log.h"

namespace tavrin {
namespace {

const char* boolText(bool v) { return v ? "true" : "false"; }

std::string sizeText(int32_t w, int32_t h, int32_t pw) {
  return std::to_string(w) + "x" + std::to_string(h) + "pt px=" + std::to_string(pw);
}

}  // namespace

std::shared_ptr<VirtualDisplayManager> VirtualDisplayManager::create(
    std::shared_ptr<VirtualDisplayBackend> backend, TimerSource& timers) {
  // The constructor is private, so make_shared cannot reach it. Shared ownership is required:
  // retrySelect() depends on weak_from_this().
  return std::shared_ptr<VirtualDisplayManager>(new VirtualDisplayManager(std::move(backend), timers));
}

VirtualDisplayManager::~VirtualDisplayManager() { destroy(); }

std::string VirtualDisplayManager::serverName(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    const auto byte = static_cast<unsigned char>(name[i]);
    // Full-width forms U+FF01...U+FF5E are UTF-8 EF BC 81...EF BD 9E.
    if (byte == 0xEF && i + 2 < name.size()) {
      const auto b1 = static_cast<unsigned char>(name[i + 1]);
      const auto b2 = static_cast<unsigned char>(name[i + 2]);
      // Joins the payload bits of the three bytes: EF BC A1 gives 0xFF21, and taking 0xFEE0 off
      // leaves 0x41, "A".
      const uint32_t cp = ((byte & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
      if ((b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80 && cp >= 0xFF01 && cp <= 0xFF5E) {
        out += char(cp - 0xFEE0);
        i += 3;
        continue;
      }
    }
    // Bytes of other multi-byte characters are all 0x80 or above, so they drop out here one at a
    // time.
    if (byte >= 0x20 && byte < 0x7F) out += char(byte);
    ++i;
  }
  constexpr size_t kLongest = 64;
  // The text is pure ASCII by now, so the cut cannot split a character. It comes before the
  // trimming, so leading spaces count towards the 64 and a space left at the cut is still removed.
  if (out.size() > kLongest) out.resize(kLongest);
  const auto first = out.find_first_not_of(' ');
  if (first == std::string::npos) return "Virtual";
  out.erase(0, first);
  out.erase(out.find_last_not_of(' ') + 1);
  return out;
}

PointSize VirtualDisplayManager::fitted(PointSize size, PointSize limit) {
  // Raising sides below 1 keeps the divisions below away from zero.
  const double w = std::max<int32_t>(size.width, 1), h = std::max<int32_t>(size.height, 1);
  const double lw = std::max<int32_t>(limit.width, 1), lh = std::max<int32_t>(limit.height, 1);
  if (w <= lw && h <= lh) return {int32_t(w), int32_t(h)};
  // The tighter side decides the scale: 3840x2160 into 1920x1200 gives min(0.5, 0.556) = 0.5, so
  // 1920x1080. Rounding down keeps the result inside the limit, and a very thin shape still keeps
  // one point per side.
  const double k = std::min(lw / w, lh / h);
  return {std::max<int32_t>(1, int32_t(std::floor(w * k))),
          std::max<int32_t>(1, int32_t(std::floor(h * k)))};
}

PointSize VirtualDisplayManager::fit(PointSize size) {
  PointSize limit = backend_->maxSize();
  limit.width = std::min(limit.width, kLargestSide);
  limit.height = std::min(limit.height, kLargestSide);
  return fitted(size, limit);
}

std::optional<uint32_t> VirtualDisplayManager::createRetina(const std::string& name,
                                                            const Sizes& modes, PointSize select,
                                                            SizeMm sizeMM, Answer onReady) {
  // Low modes are only reported; they are registered all the same.
  for (const auto& mode : modes) {
    if (mode.height < kUsableHeightPt)
      Log::warn("Retina mode height " + std::to_string(mode.height) +
                "pt < 600pt is not usable on macOS (P0-4)");
  }
  VirtualDisplayIdentity identity;
  identity.name = serverName(name);
  identity.widthMm = sizeMM.width;
  identity.heightMm = sizeMM.height;
  identity.vendorID = kVendorID;
  identity.productID = kProductID;
  identity.serial = kSerial;
  identity.refreshHz = kRefreshHz;
  // On failure the previous id, identity and selection generation stay as they were.
  const auto id = backend_->create(identity, fit(select));
  if (!id) {
    Log::error("virtual display init failed: no spare display output takes added modes");
    return std::nullopt;
  }
  if (displayID_) Log::info("virtual display " + std::to_string(*displayID_) + " replaced");
  displayID_ = id;
  identity_ = identity;
  // A refused registration is only logged; the selection below decides what onReady hears.
  const bool ok = apply(modes, true);
  Log::info("virtual display created id=" + std::to_string(*id) + " applySettings=" + boolText(ok));
  char identityLine[160];
  std::snprintf(identityLine, sizeof identityLine, "vendor=%u product=0x%04X serial=%u refresh=%.0fHz",
                identity.vendorID, identity.productID, identity.serial, identity.refreshHz);
  Log::info("virtual display identity name=" + identity.name + " " + identityLine);

  // Raised even if the first try succeeds, so that an older retry chain cannot switch the display
  // back to its size.
  const uint64_t generation = ++selectGeneration_;
  // One pixel per point: the server shows a mode as soon as it is set, so the first try is now.
  const int32_t pixelWidth = kPixelsPerPoint * select.width;
  if (selectMode(select.width, select.height, pixelWidth)) {
    // This runs before createRetina() returns, so the caller does not have the returned id yet,
    // though displayID() already gives it.
    if (onReady) onReady(true);
  } else {
    retrySelect(generation, select, pixelWidth, kCreateAttempts, std::move(onReady));
  }
  return id;
}

bool VirtualDisplayManager::apply(const Sizes& modes, bool /*hiDPI: one pixel per point*/) {
  if (!displayID_) return false;
  Sizes fittedModes;
  for (const auto& mode : modes) {
    // Different requests can shrink to one size: with a limit of 1000x1000, 4000x2000 and
    // 2000x1000 both become 1000x500, which is registered once.
    const auto f = fit(mode);
    if (std::find(fittedModes.begin(), fittedModes.end(), f) == fittedModes.end())
      fittedModes.push_back(f);
  }
  return backend_->addModes(fittedModes);
}

// Makes a single try without touching selectGeneration_; pixelWidth only appears in the log lines.
bool VirtualDisplayManager::selectMode(int32_t widthPt, int32_t heightPt, int32_t pixelWidth) {
  if (!displayID_) return false;
  const PointSize want = fit({widthPt, heightPt});
  if (!backend_->hasMode(want)) {
    Log::warn("virtual display mode " + sizeText(widthPt, heightPt, pixelWidth) + " not found");
    return false;
  }
  bool outcome = false;
  if (const int error = backend_->select(want); error != 0) {
    Log::warn("select mode via configuration failed (error=" + std::to_string(error) + ")");
  } else if (const auto current = backend_->currentSize(); !current) {
    // The backend accepted the mode and reports no size that contradicts it, so this counts as
    // success.
    outcome = true;
  } else {
    // Compared with the fitted width, since a request that was scaled down would never match its
    // own width.
    outcome = current->width == kPixelsPerPoint * want.width;
    if (!outcome)
      Log::warn("virtual display: selected " + sizeText(widthPt, heightPt, pixelWidth) +
                " but current px=" + std::to_string(current->width) + " → retry");
  }
  Log::info("virtual display select mode " + sizeText(widthPt, heightPt, pixelWidth) +
            " ok=" + boolText(outcome));
  return outcome;
}

void VirtualDisplayManager::selectRetina(int32_t widthPt, int32_t heightPt, Answer onDone) {
  // Also ends a chain begun by createRetina(), whose callback then gets false at its next tick.
  const uint64_t generation = ++selectGeneration_;
  const int32_t pixelWidth = kPixelsPerPoint * widthPt;
  if (selectMode(widthPt, heightPt, pixelWidth)) {
    if (onDone) onDone(true);
    return;
  }
  retrySelect(generation, {widthPt, heightPt}, pixelWidth, kSelectRetries, std::move(onDone));
}

void VirtualDisplayManager::retrySelect(uint64_t generation, PointSize size, int32_t pixelWidth,
                                        int attempts, Answer onDone) {
  std::weak_ptr<VirtualDisplayManager> weak = weak_from_this();
  // `attempts` includes the try made by this timer: 6 means tries at about 0.5 to 3 s, 12 up to
  // about 6 s.
  timers_.after(kRetryInterval, [weak, generation, size, pixelWidth, attempts, onDone] {
    auto self = weak.lock();
    if (!self) return;
    if (generation != self->selectGeneration_) {
      if (onDone) onDone(false);
    } else if (self->selectMode(size.width, size.height, pixelWidth)) {
      if (onDone) onDone(true);
    } else if (attempts >= 2) {
      self->retrySelect(generation, size, pixelWidth, attempts - 1, onDone);
    } else if (onDone) {
      onDone(false);
    }
  });
}

void VirtualDisplayManager::destroy() {
  // Makes repeated calls harmless, including the destructor's. A pending retry chain is not
  // stopped: without a display its tries fail until they run out and it answers false.
  if (!displayID_) return;
  Log::info("virtual display destroy id=" + std::to_string(*displayID_));
  displayID_.reset();
  backend_->remove();
}

}  // namespace tavrin
