/*
 * Talks to the PulseAudio server through one threaded main loop: lists outputs and inputs, plays
 * and records, sets mute and volume, and can route playback through a null sink whose monitor is
 * then captured. A public call that asks the server locks the loop, connects when needed, starts
 * an asynchronous operation and waits for its callback within a time limit. Callbacks run on the
 * loop's thread with the same lock held, so they must not wait. Streams share ownership of Core
 * and keep the loop alive until the last one is gone.
 */
#include "platform/linux/pulse_audio_system.h"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tavrin {

namespace {

// How long one call, connecting included, waits for the server's answer. A server that does not
// answer by then (stopped, hung) is left: the context is dropped, and calls fail at once until
// the next attempt to connect (kReconnectEvery later).
constexpr auto kCallTimeout = std::chrono::seconds(2);
constexpr auto kReconnectEvery = std::chrono::seconds(1);
constexpr uint32_t kLoopbackLatencyMs = 20;
// PulseAudio names a sink's monitor source after the sink with this ending. The loopback arguments
// and loopbacks() both use this string, so a loopback is found again by the source it was loaded
// with.
const std::string kCaptureMonitor = std::string(PulseAudioSystem::kCaptureSink) + ".monitor";

// Rows of the server's lists, copied out of the callbacks.
struct SinkRow {
  uint32_t index = PA_INVALID_INDEX;
  std::string name, description, monitor;
  uint32_t monitorIndex = PA_INVALID_INDEX;
  uint32_t ownerModule = PA_INVALID_INDEX;
  bool mute = false;
  pa_cvolume volume{};
  bool hwVolume = false;
};
struct SourceRow {
  uint32_t index = PA_INVALID_INDEX;
  std::string name, description;
  uint32_t monitorOfSink = PA_INVALID_INDEX;
};
// A sink input or a source output.
struct StreamRow {
  uint32_t index = PA_INVALID_INDEX;
  uint32_t device = PA_INVALID_INDEX;
  // Set when a module made the stream; this is how a loopback's two ends are told from the streams
  // of programs.
  uint32_t ownerModule = PA_INVALID_INDEX;
  bool corked = false;
  // As the client reported it, kept as text; empty when it gave none, which never equals this
  // process's id.
  std::string pid;
};
struct ModuleRow {
  uint32_t index = PA_INVALID_INDEX;
  std::string name, argument;
};
struct ServerRow {
  std::string defaultSink, defaultSource;
};

std::string text(const char* s) { return s ? s : ""; }

AudioSink toSink(const SinkRow& row) { return {row.index, row.name, row.description, row.monitor}; }

// A monitor names its sink, or the sink's number when that sink went meanwhile: a monitor
// never passes for a microphone.
AudioInput toInput(const SourceRow& row, const std::vector<SinkRow>& sinks) {
  AudioInput input{row.name, row.description, ""};
  if (row.monitorOfSink == PA_INVALID_INDEX) return input;
  input.monitorOf = "#" + std::to_string(row.monitorOfSink);
  for (const auto& sink : sinks)
    if (sink.index == row.monitorOfSink) input.monitorOf = sink.name;
  return input;
}

}  // namespace

// State shared by the system object and its streams. Apart from the watch, which has its own
// mutex, and the atomic callsEndBy, what changes here is used under the loop's lock. A wait gives
// that lock up, so what was read before it may have changed after it.
struct PulseAudioSystem::Core {
  std::string appName;
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  std::chrono::steady_clock::time_point lastAttempt{};
  std::mutex watchMutex;
  std::function<void()> watch;
  // The route this process set up: the output it plays into and its loopback modules.
  struct Route {
    uint32_t output = PA_INVALID_INDEX;
    std::vector<uint32_t> loops;
  };
  std::optional<Route> route;  // under the loop's lock
  // Steady clock ticks after which no call waits (endCallsBy); the largest value: none.
  std::atomic<std::chrono::steady_clock::rep> callsEndBy{
      std::chrono::steady_clock::time_point::max().time_since_epoch().count()};

  // How long the next call may wait: kCallTimeout, cut to what endCallsBy leaves (zero: none).
  std::chrono::steady_clock::duration callTimeout() const {
    // With the deadline 500 ms away this gives 500 ms, with one already past it gives zero, and
    // with none set the full 2 s.
    const auto endBy = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(callsEndBy.load()));
    const auto left = endBy - std::chrono::steady_clock::now();
    return std::clamp<std::chrono::steady_clock::duration>(left, {}, kCallTimeout);
  }

  // Stopping joins the loop's thread, so no callback touches the context while it is freed. For
  // the same reason the last owner must not let go with the loop locked or on the loop's thread.
  ~Core() {
    if (!loop) return;
    pa_threaded_mainloop_stop(loop);
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    pa_threaded_mainloop_free(loop);
  }

  std::string error() const {
    return context ? pa_strerror(pa_context_errno(context)) : "no sound server";
  }

  // --- Everything below runs with the loop locked. ---

  static void signal(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<Core*>(self)->loop, 0);
  }

  // Runs on the loop's thread with the loop locked. Besides new playback streams, the events
  // subscribed to are server changes. These include a new default source, so the watch must look
  // up for itself whether the output changed.
  static void onEvent(pa_context*, pa_subscription_event_type_t type, uint32_t index, void* self) {
    auto* core = static_cast<Core*>(self);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
      if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_NEW) core->followIntoRoute(index);
      return;
    }
    // Copied out so that the watch runs without watchMutex held. It still runs on the loop's
    // thread, where the loop may not be locked again, so it must leave calls that ask the server
    // to another thread.
    std::function<void()> watch;
    {
      std::lock_guard lock(core->watchMutex);
      watch = core->watch;
    }
    if (watch) watch();
  }

  // Server events for the default-output watch; new playback streams while a route is up.
  bool subscribeLocked() {
    bool watching;
    {
      std::lock_guard lock(watchMutex);
      watching = watch != nullptr;
    }
    // A subscription replaces the one before it, so the mask is built from both needs each time:
    // watch and route together ask for server and sink input events, neither asks for none. It has
    // to be sent again after each change of either.
    const auto mask = pa_subscription_mask_t((watching ? PA_SUBSCRIPTION_MASK_SERVER : 0) |
                                             (route ? PA_SUBSCRIPTION_MASK_SINK_INPUT : 0));
    pa_context_set_subscribe_callback(context, &Core::onEvent, this);
    return change([&](pa_context_success_cb_t cb, void* u) {
             return pa_context_subscribe(context, mask, cb, u);
           }).ok;
  }

  // A stream that starts on the muted output while the route is up (one that asked for that
  // output by name) would reach neither the room nor the stream: it goes to the capture sink
  // like the streams that were there when the route came up. Runs on the loop's thread, so
  // it only starts operations and does not wait for them.
  void followIntoRoute(uint32_t input) {
    if (!route) return;
    pa_operation* op = pa_context_get_sink_input_info(
        context, input,
        [](pa_context* c, const pa_sink_input_info* i, int eol, void* self) {
          // The route may have ended between the event and this reply, so it is read again.
          const auto& route = static_cast<Core*>(self)->route;
          if (eol != 0 || !i || !route || i->sink != route->output) return;
          // The loopback's own playback also appears on the output. Moving it into the capture
          // sink would feed that sink with itself.
          if (std::find(route->loops.begin(), route->loops.end(), i->owner_module) != route->loops.end())
            return;
          // A stream that may not be moved stays where it is.
          if (pa_operation* move = pa_context_move_sink_input_by_name(c, i->index, kCaptureSink, nullptr, nullptr))
            pa_operation_unref(move);
        },
        this);
    if (op) pa_operation_unref(op);
  }

  // A ready context, connecting (again) when there is none.
  bool ready() {
    // Checked before the connection, so that calls fail once the deadline of endCallsBy has
    // passed, even on a working context.
    if (callTimeout() == std::chrono::steady_clock::duration::zero()) return false;
    if (context && pa_context_get_state(context) == PA_CONTEXT_READY) return true;
    const auto now = std::chrono::steady_clock::now();
    // An unset lastAttempt lets the first call connect at once. Later tries count from the start
    // of the last one, or from when dropUnanswering gave up: after a failure at 0.3 s, a call at
    // 0.9 s still returns false.
    if (lastAttempt != std::chrono::steady_clock::time_point{} && now - lastAttempt < kReconnectEvery)
      return false;
    lastAttempt = now;
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), appName.c_str());
    if (!context) return false;
    pa_context_set_state_callback(context, &Core::signal, this);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    // The state callback wakes this wait; the deadline covers a server that never answers.
    const auto deadline = now + callTimeout();
    while (true) {
      const pa_context_state_t state = pa_context_get_state(context);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state) || std::chrono::steady_clock::now() > deadline) return false;
      pa_threaded_mainloop_unlock(loop);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      pa_threaded_mainloop_lock(loop);
    }
    route.reset();  // a new server: the old route is gone
    subscribeLocked();
    return true;
  }

  // Waits, with the loop locked, until `done()` holds; false when the call's time ran out
  // first. A timer on the loop wakes the wait at the deadline when the server says nothing.
  template <typename Done>
  bool waitFor(Done done) {
    // Lives on this frame while the timer's callback writes to it, so the timer has to be freed
    // before the return.
    struct Deadline {
      pa_threaded_mainloop* loop;
      bool passed = false;
    } deadline{loop};
    const auto timeout = callTimeout();
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    pa_time_event* timer = pa_context_rttime_new(
        context, pa_rtclock_now() + pa_usec_t(usec),
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* u) {
          auto* d = static_cast<Deadline*>(u);
          d->passed = true;
          pa_threaded_mainloop_signal(d->loop, 0);
        },
        &deadline);
    const auto until = std::chrono::steady_clock::now() + timeout;
    bool met = false;
    // done() is asked before the deadline flag, so an answer that arrives together with the
    // deadline still counts. It is asked again after each wake-up, because the signal may have
    // been meant for another caller.
    while (!(met = done()) && !deadline.passed) {
      if (timer) {
        pa_threaded_mainloop_wait(loop);
      } else {  // no timer: look again every few milliseconds
        if (std::chrono::steady_clock::now() > until) break;
        pa_threaded_mainloop_unlock(loop);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        pa_threaded_mainloop_lock(loop);
      }
    }
    if (timer) pa_threaded_mainloop_get_api(loop)->time_free(timer);
    if (!met) dropUnanswering();
    return met;
  }

  // The server did not answer in time: its context goes, so that the calls after this one
  // fail at once instead of each waiting its own time out.
  void dropUnanswering() {
    if (!context) return;
    // Reconnecting is held off from now, not from the last connect. The context is only
    // disconnected, not freed, as the caller still holds operations on it and error() reads it;
    // ready() replaces it later.
    lastAttempt = std::chrono::steady_clock::now();
    pa_context_disconnect(context);
  }

  // Waits until the operation is done; false when it failed, was cancelled or got no answer in
  // time (it is then cancelled: its callback, which points into the caller's frame, never runs).
  bool await(pa_operation* op) {
    // Null means the request could not even be started. Otherwise the operation is taken over and
    // released here, and its final state decides the result, as one that was cancelled ends the
    // wait too.
    if (!op) return false;
    waitFor([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
  }

  // Where the list callbacks collect their rows. They are called once per entry with eol at zero,
  // then with eol non-zero at the end or on an error, which wakes the caller. An entry's strings
  // last only as long as the callback, hence the copies. A request that fails returns the rows
  // received until then, perhaps none.
  template <typename Row>
  struct Rows {
    Core* core;
    std::vector<Row> rows;
  };

  std::vector<SinkRow> sinks() {
    Rows<SinkRow> r{this, {}};
    await(pa_context_get_sink_info_list(
        context,
        [](pa_context*, const pa_sink_info* i, int eol, void* u) {
          auto* rows = static_cast<Rows<SinkRow>*>(u);
          if (eol != 0 || !i) return pa_threaded_mainloop_signal(rows->core->loop, 0);
          SinkRow row;
          row.index = i->index;
          row.name = text(i->name);
          row.description = text(i->description);
          row.monitor = text(i->monitor_source_name);
          row.monitorIndex = i->monitor_source;
          row.ownerModule = i->owner_module;
          row.mute = i->mute != 0;
          row.volume = i->volume;
          row.hwVolume = (i->flags & PA_SINK_HW_VOLUME_CTRL) != 0;
          rows->rows.push_back(std::move(row));
        },
        &r));
    return r.rows;
  }

  std::vector<SourceRow> sources() {
    Rows<SourceRow> r{this, {}};
    await(pa_context_get_source_info_list(
        context,
        [](pa_context*, const pa_source_info* i, int eol, void* u) {
          auto* rows = static_cast<Rows<SourceRow>*>(u);
          if (eol != 0 || !i) return pa_threaded_mainloop_signal(rows->core->loop, 0);
          rows->rows.push_back({i->index, text(i->name), text(i->description), i->monitor_of_sink});
        },
        &r));
    return r.rows;
  }

  std::vector<StreamRow> sourceOutputs() {
    Rows<StreamRow> r{this, {}};
    await(pa_context_get_source_output_info_list(
        context,
        [](pa_context*, const pa_source_output_info* i, int eol, void* u) {
          auto* rows = static_cast<Rows<StreamRow>*>(u);
          if (eol != 0 || !i) return pa_threaded_mainloop_signal(rows->core->loop, 0);
          rows->rows.push_back({i->index, i->source, i->owner_module, i->corked != 0,
                                text(pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_ID))});
        },
        &r));
    return r.rows;
  }

  std::vector<StreamRow> sinkInputs() {
    Rows<StreamRow> r{this, {}};
    await(pa_context_get_sink_input_info_list(
        context,
        [](pa_context*, const pa_sink_input_info* i, int eol, void* u) {
          auto* rows = static_cast<Rows<StreamRow>*>(u);
          if (eol != 0 || !i) return pa_threaded_mainloop_signal(rows->core->loop, 0);
          rows->rows.push_back({i->index, i->sink, i->owner_module, i->corked != 0,
                                text(pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_ID))});
        },
        &r));
    return r.rows;
  }

  std::vector<ModuleRow> modules() {
    Rows<ModuleRow> r{this, {}};
    await(pa_context_get_module_info_list(
        context,
        [](pa_context*, const pa_module_info* i, int eol, void* u) {
          auto* rows = static_cast<Rows<ModuleRow>*>(u);
          if (eol != 0 || !i) return pa_threaded_mainloop_signal(rows->core->loop, 0);
          rows->rows.push_back({i->index, text(i->name), text(i->argument)});
        },
        &r));
    return r.rows;
  }

  ServerRow server() {
    struct Result {
      Core* core;
      ServerRow row;
    } r{this, {}};
    await(pa_context_get_server_info(
        context,
        [](pa_context*, const pa_server_info* i, void* u) {
          auto* result = static_cast<Result*>(u);
          if (i) result->row = {text(i->default_sink_name), text(i->default_source_name)};
          pa_threaded_mainloop_signal(result->core->loop, 0);
        },
        &r));
    return r.row;
  }

  struct Success {
    Core* core;
    bool ok = false;
  };
  static void onSuccess(pa_context*, int success, void* u) {
    auto* s = static_cast<Success*>(u);
    s->ok = success != 0;
    pa_threaded_mainloop_signal(s->core->loop, 0);
  }
  // Runs one change; false with the server's reason when it failed.
  template <typename Start>
  AudioResult change(Start start) {
    // The start function gets the callback and its argument and must return the operation. The
    // change counts only when the operation was carried through and the server reported success.
    Success s{this};
    if (!await(start(&Core::onSuccess, &s)) || !s.ok) return AudioResult::failure(error());
    return {};
  }

  uint32_t loadModule(const std::string& name, const std::string& argument) {
    struct Result {
      Core* core;
      uint32_t index = PA_INVALID_INDEX;
    } r{this};
    await(pa_context_load_module(
        context, name.c_str(), argument.c_str(),
        [](pa_context*, uint32_t index, void* u) {
          auto* result = static_cast<Result*>(u);
          result->index = index;
          pa_threaded_mainloop_signal(result->core->loop, 0);
        },
        &r));
    return r.index;
  }

  AudioResult unloadModule(uint32_t index) {
    return change([&](pa_context_success_cb_t cb, void* u) {
      return pa_context_unload_module(context, index, cb, u);
    });
  }

  // --- The capture route ---

  // The loopbacks from the capture sink's monitor, with the sink each plays into.
  std::vector<std::pair<ModuleRow, std::string>> loopbacks(const std::vector<ModuleRow>& mods) {
    std::vector<std::pair<ModuleRow, std::string>> found;
    // The space at the end keeps a longer source name with the same beginning from matching.
    const std::string source = "source=" + kCaptureMonitor + " ";
    for (const auto& m : mods) {
      if (m.name != "module-loopback" || m.argument.rfind(source, 0) != 0) continue;
      // Written by keepCaptureBeforeMute as: source=<monitor> sink="<name>" ...
      const auto start = m.argument.find("sink=\"");
      // In source=cap.monitor sink="speakers" latency_msec=20 the start is 19, the name begins 6
      // further at 25 and the end is 33, so 8 characters are taken: speakers. Without a quoted
      // sink the target is empty. The writer of these arguments must keep this form.
      const auto end = start == std::string::npos ? start : m.argument.find('"', start + 6);
      found.emplace_back(m, end == std::string::npos ? "" : m.argument.substr(start + 6, end - start - 6));
    }
    return found;
  }

  // The result points into the list given, so it is good only while that list lives unchanged;
  // null when no sink has the name.
  static const SinkRow* findSink(const std::vector<SinkRow>& sinks, const std::string& name) {
    for (const auto& s : sinks)
      if (s.name == name) return &s;
    return nullptr;
  }

  // Moves the streams on one sink except those the given modules own. These are the loopbacks, and
  // one moved to the capture sink would play into its own source.
  AudioResult moveSinkInputs(uint32_t from, const std::string& to,
                             const std::vector<uint32_t>& skipModules) {
    for (const auto& input : sinkInputs()) {
      if (input.device != from) continue;
      if (std::find(skipModules.begin(), skipModules.end(), input.ownerModule) != skipModules.end())
        continue;
      change([&](pa_context_success_cb_t cb, void* u) {
        return pa_context_move_sink_input_by_name(context, input.index, to.c_str(), cb, u);
      });  // a stream that went away meanwhile is no failure of the route
    }
    return {};
  }

  // Moves recordings, with ownOnly just those of this process. The loopbacks in skipModules record
  // the capture sink's monitor; moved to the output's monitor, one would record what it plays
  // itself.
  void moveSourceOutputs(uint32_t from, const std::string& to, bool ownOnly,
                         const std::vector<uint32_t>& skipModules) {
    const std::string pid = std::to_string(getpid());
    for (const auto& output : sourceOutputs()) {
      if (output.device != from || (ownOnly && output.pid != pid)) continue;
      if (std::find(skipModules.begin(), skipModules.end(), output.ownerModule) != skipModules.end())
        continue;
      change([&](pa_context_success_cb_t cb, void* u) {
        return pa_context_move_source_output_by_name(context, output.index, to.c_str(), cb, u);
      });
    }
  }

  AudioResult setDefaultSink(const std::string& name) {
    return change([&](pa_context_success_cb_t cb, void* u) {
      return pa_context_set_default_sink(context, name.c_str(), cb, u);
    });
  }
};

namespace {

class Locked {
 public:
  explicit Locked(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~Locked() { pa_threaded_mainloop_unlock(loop_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// One playback or record stream on the shared loop.
class PulseStream final : public AudioStream {
 public:
  // Makes nothing on the server yet; open() does that. The fill and data callbacks run on the
  // loop's thread with the loop locked, so they must not wait for the server. bufferBytes is the
  // size of one fill.
  PulseStream(std::shared_ptr<PulseAudioSystem::Core> core, size_t bufferBytes,
              AudioSystem::Fill fill, AudioSystem::OnData onData)
      : core_(std::move(core)), buffer_(bufferBytes), fill_(std::move(fill)), onData_(std::move(onData)) {}

  ~PulseStream() override {
    // With the lock held no callback is under way, and clearing them first keeps the disconnect
    // from calling into an object being destroyed. After a failed open() the caller already has
    // the lock; PulseAudio's lock is recursive, so taking it again works.
    Locked lock(core_->loop);
    if (!stream_) return;
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  bool alive() const override { return alive_.load(); }

  // With the loop locked: opens the stream and waits until it runs.
  bool open(const std::string& device, PcmFormat format, int buffers, bool playback,
            std::string& error) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, format.rate, format.channels};
    stream_ = pa_stream_new(core_->context, playback ? "Tavrin Host voice" : "Tavrin Host microphone",
                            &spec, nullptr);
    if (!stream_) {
      error = core_->error();
      return false;
    }
    pa_stream_set_state_callback(stream_, &PulseStream::onState, this);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    int result;
    if (playback) {
      // With buffers of 1920 bytes and a count of 4 the server aims for 7680 queued bytes, asks
      // for more in steps of at least 1920, and starts to play once the first 1920 are there.
      attr.tlength = uint32_t(buffer_.size()) * uint32_t(buffers);
      attr.minreq = uint32_t(buffer_.size());
      attr.prebuf = uint32_t(buffer_.size());
      pa_stream_set_write_callback(stream_, &PulseStream::onWrite, this);
      // PA_STREAM_DONT_MOVE keeps this playback on the device it was opened on, so the capture
      // route's moves do not carry it into the capture sink.
      result = pa_stream_connect_playback(
          stream_, device.c_str(), &attr,
          pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE), nullptr, nullptr);
    } else {
      // 20 ms per fragment: at 48 kHz in mono that is 960 samples of 2 bytes, 1920 bytes.
      attr.fragsize = uint32_t(pa_usec_to_bytes(20'000, &spec));
      pa_stream_set_read_callback(stream_, &PulseStream::onRead, this);
      result = pa_stream_connect_record(stream_, device.c_str(), &attr, PA_STREAM_ADJUST_LATENCY);
    }
    if (result < 0) {
      error = core_->error();
      return false;
    }
    // Waits for either outcome, as a refused stream does not become ready; the error text then
    // tells a refusal from silence.
    const bool settled = core_->waitFor([this] {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (settled && pa_stream_get_state(stream_) == PA_STREAM_READY) return true;
    error = settled ? core_->error() : "no answer from the sound server";
    return false;
  }

 private:
  static void onState(pa_stream* stream, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    // Goes false once and for good, when the stream failed or ended; sound again takes a new
    // stream.
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) s->alive_ = false;
    pa_threaded_mainloop_signal(s->core_->loop, 0);
  }

  static void onWrite(pa_stream* stream, size_t writable, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    const size_t size = s->buffer_.size();
    // Only whole buffers are written: with 5000 bytes wanted and a buffer of 1920 there are two
    // writes, and 1160 bytes wait for the next request. The null free function makes PulseAudio
    // copy the data, so the buffer can be reused at once.
    while (writable >= size) {
      s->fill_(s->buffer_.data(), size);
      if (pa_stream_write(stream, s->buffer_.data(), size, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      writable -= size;
    }
  }

  static void onRead(pa_stream* stream, size_t, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      if (data) {
        s->onData_(static_cast<const uint8_t*>(data), bytes);
      } else {
        const std::vector<uint8_t> silence(bytes, 0);  // a hole in the recording
        s->onData_(silence.data(), bytes);
      }
      pa_stream_drop(stream);
    }
  }

  std::shared_ptr<PulseAudioSystem::Core> core_;
  pa_stream* stream_ = nullptr;
  std::vector<uint8_t> buffer_;
  AudioSystem::Fill fill_;
  AudioSystem::OnData onData_;
  std::atomic<bool> alive_{true};
};

}  // namespace

// Does not connect; the first call that needs the server does. When the loop cannot be made or
// started it stays null, and calls then return their fallback.
PulseAudioSystem::PulseAudioSystem(const char* applicationName) : core_(std::make_shared<Core>()) {
  core_->appName = applicationName;
  core_->loop = pa_threaded_mainloop_new();
  if (core_->loop && pa_threaded_mainloop_start(core_->loop) < 0) {
    pa_threaded_mainloop_free(core_->loop);
    core_->loop = nullptr;
  }
}

PulseAudioSystem::~PulseAudioSystem() {
  if (!core_->loop) return;
  // Once the loop's lock is held the watch is not running, and cleared here it does not run again,
  // even when a stream keeps Core and its loop alive.
  Locked lock(core_->loop);
  std::lock_guard watch(core_->watchMutex);
  core_->watch = nullptr;
}

// Takes no lock, so it returns at once while another thread waits for the server. A wait already
// begun keeps the limit it started with; those begun later are cut.
void PulseAudioSystem::endCallsBy(std::chrono::steady_clock::time_point deadline) {
  core_->callsEndBy = deadline.time_since_epoch().count();
}

// A macro because it has to return from the method that uses it and keep the loop locked until
// that method ends. ready() needs the lock, so it comes last.
#define TAVRIN_PULSE_READY(fallback) \
  if (!core_->loop) return fallback;  \
  Locked lock(core_->loop);           \
  if (!core_->ready()) return fallback

std::optional<AudioSink> PulseAudioSystem::sinkByDescription(const std::string& description) {
  TAVRIN_PULSE_READY(std::nullopt);
  for (const auto& s : core_->sinks())
    if (s.description == description) return toSink(s);
  return std::nullopt;
}

std::optional<AudioSink> PulseAudioSystem::sinkByName(const std::string& name) {
  TAVRIN_PULSE_READY(std::nullopt);
  for (const auto& s : core_->sinks())
    if (s.name == name) return toSink(s);
  return std::nullopt;
}

std::optional<AudioSink> PulseAudioSystem::sinkByIndex(uint32_t index) {
  TAVRIN_PULSE_READY(std::nullopt);
  for (const auto& s : core_->sinks())
    if (s.index == index) return toSink(s);
  return std::nullopt;
}

std::optional<AudioSink> PulseAudioSystem::defaultSink() {
  TAVRIN_PULSE_READY(std::nullopt);
  std::string name = core_->server().defaultSink;
  // While the capture route is up the server's default is the capture sink. The output its
  // loopback plays into is reported in its place; without a loopback there is no answer.
  if (name == kCaptureSink) {
    const auto loops = core_->loopbacks(core_->modules());
    if (loops.empty()) return std::nullopt;
    name = loops.front().second;
  }
  const auto sinks = core_->sinks();
  const SinkRow* row = Core::findSink(sinks, name);
  return row ? std::optional(toSink(*row)) : std::nullopt;
}

std::optional<AudioInput> PulseAudioSystem::defaultInput() {
  TAVRIN_PULSE_READY(std::nullopt);
  const std::string name = core_->server().defaultSource;
  for (const auto& source : core_->sources())
    if (source.name == name) return toInput(source, core_->sinks());
  return std::nullopt;
}

std::vector<AudioInput> PulseAudioSystem::inputs() {
  TAVRIN_PULSE_READY({});
  const auto sinks = core_->sinks();
  std::vector<AudioInput> out;
  for (const auto& source : core_->sources()) out.push_back(toInput(source, sinks));
  return out;
}

bool PulseAudioSystem::monitorHasReader(const AudioSink& sink) {
  TAVRIN_PULSE_READY(false);
  const auto sinks = core_->sinks();
  const SinkRow* row = Core::findSink(sinks, sink.name);
  if (!row) return false;
  const std::string pid = std::to_string(getpid());
  // Counts running recordings of other processes only: a paused one or one of our own does not
  // count, while one that names no process id does.
  for (const auto& output : core_->sourceOutputs())
    if (output.device == row->monitorIndex && !output.corked && output.pid != pid) return true;
  return false;
}

std::unique_ptr<AudioStream> PulseAudioSystem::play(const std::string& sink, PcmFormat format,
                                                    size_t bufferBytes, int buffers, Fill fill,
                                                    std::string& error) {
  error = "no sound server";
  TAVRIN_PULSE_READY(nullptr);
  auto stream = std::make_unique<PulseStream>(core_, bufferBytes, std::move(fill), nullptr);
  if (!stream->open(sink, format, buffers, true, error)) return nullptr;
  return stream;
}

std::unique_ptr<AudioStream> PulseAudioSystem::record(const std::string& input, PcmFormat format,
                                                      OnData onData, std::string& error) {
  error = "no sound server";
  TAVRIN_PULSE_READY(nullptr);
  auto stream = std::make_unique<PulseStream>(core_, 0, nullptr, std::move(onData));
  if (!stream->open(input, format, 1, false, error)) return nullptr;
  return stream;
}

std::optional<bool> PulseAudioSystem::sinkMute(const AudioSink& sink) {
  TAVRIN_PULSE_READY(std::nullopt);
  const auto sinks = core_->sinks();
  const SinkRow* row = Core::findSink(sinks, sink.name);
  // Every sink of this server has a (software) mute.
  return row ? std::optional(row->mute) : std::nullopt;
}

AudioResult PulseAudioSystem::setSinkMute(const AudioSink& sink, bool muted) {
  TAVRIN_PULSE_READY(AudioResult::failure("no sound server"));
  return core_->change([&](pa_context_success_cb_t cb, void* u) {
    return pa_context_set_sink_mute_by_name(core_->context, sink.name.c_str(), muted ? 1 : 0, cb, u);
  });
}

std::map<uint32_t, float> PulseAudioSystem::sinkVolumes(const AudioSink& sink) {
  std::map<uint32_t, float> volumes;
  TAVRIN_PULSE_READY(volumes);
  const auto sinks = core_->sinks();
  // Keys start at 1 for the first channel, as 0 stands for all of them in setSinkVolume.
  // PA_VOLUME_NORM, 65536, is 1.0: 32768 gives 0.5, and an amplified 98304 is cut to 1.0.
  if (const SinkRow* row = Core::findSink(sinks, sink.name))
    for (uint8_t c = 0; c < row->volume.channels; ++c)
      volumes[c + 1u] = std::min(1.0f, float(row->volume.values[c]) / float(PA_VOLUME_NORM));
  return volumes;
}

AudioResult PulseAudioSystem::setSinkVolume(const AudioSink& sink, uint32_t element, float volume) {
  TAVRIN_PULSE_READY(AudioResult::failure("no sound server"));
  const auto sinks = core_->sinks();
  const SinkRow* row = Core::findSink(sinks, sink.name);
  if (!row) return AudioResult::failure("no such output");
  // Starts from the present volume, so setting one channel leaves the others alone: element 2 at
  // 0.5 puts 32768 into values[1].
  pa_cvolume cv = row->volume;
  const auto value = pa_volume_t(std::clamp(volume, 0.0f, 1.0f) * float(PA_VOLUME_NORM));
  if (element == 0) {
    pa_cvolume_set(&cv, cv.channels, value);
  } else if (element <= cv.channels) {
    cv.values[element - 1] = value;
  } else {
    return AudioResult::failure("no such channel");
  }
  return core_->change([&](pa_context_success_cb_t cb, void* u) {
    return pa_context_set_sink_volume_by_name(core_->context, sink.name.c_str(), &cv, cb, u);
  });
}

AudioResult PulseAudioSystem::watchDefaultSink(std::function<void()> changed) {
  if (!core_->loop) return AudioResult::failure("no main loop");
  Locked lock(core_->loop);
  const bool on = changed != nullptr;
  {
    // Stored before ready(), whose subscription on a new connection then covers it, and kept
    // without a server for a later connection to take up. watchMutex must be free again by then,
    // as subscribeLocked() takes it too.
    std::lock_guard watch(core_->watchMutex);
    core_->watch = std::move(changed);
  }
  if (!core_->ready()) return on ? AudioResult::failure("no sound server") : AudioResult{};
  if (!core_->subscribeLocked() && on) return AudioResult::failure(core_->error());
  return {};
}

// Loads the capture sink and a loopback from its monitor into the output, makes the sink the
// default and moves the streams over. A repeated call reuses what the server already has. After a
// failure on the way, endCaptureRoute can still find and remove what was loaded.
AudioResult PulseAudioSystem::keepCaptureBeforeMute(const AudioSink& output) {
  TAVRIN_PULSE_READY(AudioResult::failure("no sound server"));
  if (output.name == kCaptureSink) return AudioResult::failure("the output is the capture sink");
  // The name goes between quotes into the module's arguments and is read back from there by
  // loopbacks(), so characters that would end or split it are refused.
  if (output.name.find_first_of("\"'\\ ") != std::string::npos)
    return AudioResult::failure("output name cannot be passed to a module");
  auto sinks = core_->sinks();
  const SinkRow* capture = Core::findSink(sinks, kCaptureSink);
  if (!capture) {
    // PipeWire's Pulse server may not take the quoted description; a plain one then.
    const std::string name = std::string("sink_name=") + kCaptureSink;
    if (core_->loadModule("module-null-sink",
                          name + " sink_properties='device.description=\"Tavrin Host capture\"'") ==
            PA_INVALID_INDEX &&
        core_->loadModule("module-null-sink", name + " sink_properties=device.description=Tavrin-Host-capture") ==
            PA_INVALID_INDEX)
      return AudioResult::failure("cannot load the capture sink: " + core_->error());
    sinks = core_->sinks();
    capture = Core::findSink(sinks, kCaptureSink);
    if (!capture) return AudioResult::failure("the capture sink did not appear");
  }
  const SinkRow* out = Core::findSink(sinks, output.name);
  if (!out) return AudioResult::failure("the output is gone");

  // One loopback, into this output.
  bool looped = false;
  for (const auto& [module, target] : core_->loopbacks(core_->modules())) {
    // With two loopbacks into this output and one into another, the first is kept and the other
    // two are unloaded; two at once would play the sound twice.
    if (target == output.name && !looped) looped = true;
    else core_->unloadModule(module.index);
  }
  if (!looped) {
    // Pinned, so the loopback never ends up playing into the capture sink itself; a server
    // without those options gets the loopback unpinned.
    const std::string args = "source=" + kCaptureMonitor + " sink=\"" + output.name +
                             "\" latency_msec=" + std::to_string(kLoopbackLatencyMs);
    if (core_->loadModule("module-loopback", args + " source_dont_move=true sink_dont_move=true") ==
            PA_INVALID_INDEX &&
        core_->loadModule("module-loopback", args) == PA_INVALID_INDEX)
      return AudioResult::failure("cannot loop the capture sink back: " + core_->error());
  }
  // Asked again after the load, so that it covers a loopback kept as well as one just made.
  std::vector<uint32_t> loopModules;
  for (const auto& [module, target] : core_->loopbacks(core_->modules())) loopModules.push_back(module.index);

  // The default changes first, so that streams starting from here on open on the capture sink by
  // themselves.
  if (AudioResult r = core_->setDefaultSink(kCaptureSink); !r) return r;
  core_->route = Core::Route{out->index, loopModules};
  // Subscribed before the streams are listed, so that one starting on the output in between is
  // caught by the event or the list. The route is set earlier still, as the event mask depends on
  // it.
  core_->subscribeLocked();
  core_->moveSinkInputs(out->index, kCaptureSink, loopModules);
  // Only this process's recordings of the output follow to the capture sink's monitor; those of
  // other programs stay where they are.
  core_->moveSourceOutputs(out->monitorIndex, kCaptureMonitor, true, loopModules);
  return {};
}

// Works from what the server lists, so it also ends a route that another run of the program set
// up. True means a capture sink was there, not that each step succeeded.
bool PulseAudioSystem::endCaptureRoute() {
  TAVRIN_PULSE_READY(false);
  const auto sinks = core_->sinks();
  const SinkRow* capture = Core::findSink(sinks, kCaptureSink);
  if (core_->route) {
    // The following stops first, so that new streams are no longer sent into a sink about to go.
    core_->route.reset();
    core_->subscribeLocked();
  }
  if (!capture) return false;
  const auto loops = core_->loopbacks(core_->modules());
  std::vector<uint32_t> loopModules;
  for (const auto& [module, target] : loops) loopModules.push_back(module.index);

  // Back to the output the route played into, else to whatever the user chose meanwhile.
  const SinkRow* target = loops.empty() ? nullptr : Core::findSink(sinks, loops.front().second);
  const std::string serverDefault = core_->server().defaultSink;
  if (!target && serverDefault != kCaptureSink) target = Core::findSink(sinks, serverDefault);
  // Neither was found: take another sink, the last one listed, since the loop runs on after a
  // match. With no other sink the streams are not moved, but the modules are still unloaded.
  if (!target)
    for (const auto& s : sinks)
      if (s.name != kCaptureSink) target = &s;
  if (target) {
    // A default chosen meanwhile is left alone.
    if (serverDefault == kCaptureSink) core_->setDefaultSink(target->name);
    core_->moveSinkInputs(capture->index, target->name, loopModules);
    // Recordings of other programs move too this time, because the monitor they read is about to
    // disappear.
    core_->moveSourceOutputs(capture->monitorIndex, target->monitor, false, loopModules);
  }
  // Unloaded last: taking the sink away while streams are still on it would leave it to the server
  // where they go.
  for (uint32_t module : loopModules) core_->unloadModule(module);
  core_->unloadModule(capture->ownerModule);
  return true;
}

#undef TAVRIN_PULSE_READY

}  // namespace tavrin
