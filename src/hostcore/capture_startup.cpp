/*
 * Calls the given start step up to three times and lets the caught error decide whether another
 * attempt follows. The first two failures are held as exception_ptr, so they can be logged or
 * classified and still be rethrown with their original type. The last attempt is not caught: its
 * error goes straight to the caller.
 */
#include "hostcore/capture_startup.h"

#include <exception>
#include <string>

#include "hostcore/capture_service.h"
#include "hostcore/log.h"

namespace tavrin::CaptureStartup {
namespace {

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// The retry's failure allows the start without audio: the deadline, or audio that did not start.
bool allowsVideoOnly(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return CaptureService::isTimedOut(e) || CaptureService::isAudioFailure(e);
  } catch (...) {
    return false;
  }
}

}  // namespace

void run(bool audio, const std::function<bool()>& canContinue, const std::function<void()>& wait,
         const std::function<void(bool withAudio)>& start, const std::function<void()>& onVideoOnly) {
  std::exception_ptr first;
  try {
    start(audio);
    return;
  } catch (...) {
    first = std::current_exception();
  }
  if (!canContinue()) std::rethrow_exception(first);
  Log::warn("capture start retry: " + describe(first));
  wait();
  // Asked again because the answer may change while wait() blocks.
  if (!canContinue()) std::rethrow_exception(first);

  std::exception_ptr second;
  try {
    start(audio);
    return;
  } catch (...) {
    second = std::current_exception();
  }
  // Without audio, a third attempt would only repeat the one that just failed.
  if (!audio || !allowsVideoOnly(second)) std::rethrow_exception(second);
  if (!canContinue()) std::rethrow_exception(second);
  start(false);
  if (onVideoOnly) onVideoOnly();
}

}  // namespace tavrin::CaptureStartup
