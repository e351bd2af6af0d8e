// Typing speed: how fast a text typed from a device reaches a window, in characters per second,
// beside xdotool typing the same text. Needs an X server, e.g.:
//
//   tests/env/with-env.sh --x -- build/bench/typing_bench [characters]
//
// Each text is typed into a full-screen window of another X client, which reads the key events
// with the keymap as it stands when it sees them; the time runs from the start of the typing to
// the last character seen there. Texts: plain ASCII, and mixed text (ASCII, accented Latin,
// kana, emoji) under the us layout. xdotool runs with its default 12 ms per key and with none.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "hostcore/input_injector.h"
#include "hostcore/mac_keys.h"
#include "platform/utf8.h"
#include "platform/linux/x_input_backend.h"
#include "x_observer.h"

using namespace tavrin;
using Clock = std::chrono::steady_clock;

namespace {

struct Result {
  double seconds = 0;
  size_t characters = 0;  // code points that arrived
  bool complete = false;
};

size_t codePoints(const std::string& text) { return Utf8::decode(text).size(); }

// Runs `type`, then waits until the observer has seen the whole text (or nothing more arrives
// for two seconds).
template <typename Type>
Result measure(test::XObserver& observer, const std::string& text, Type type) {
  observer.clear();
  const auto start = Clock::now();
  type();
  size_t seen = 0;
  auto lastChange = Clock::now();
  auto lastArrival = start;
  while (Clock::now() - lastChange < std::chrono::seconds(2)) {
    const std::string typed = observer.typedText();
    if (typed.size() != seen) {
      seen = typed.size();
      lastChange = lastArrival = Clock::now();
    }
    if (typed == text) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::string typed = observer.typedText();
  return {std::chrono::duration<double>(lastArrival - start).count(), codePoints(typed), typed == text};
}

void print(const char* what, const Result& r) {
  std::printf("  %-28s %7.0f chars/s  (%zu characters in %.3f s%s)\n", what,
              r.seconds > 0 ? double(r.characters) / r.seconds : 0.0, r.characters, r.seconds,
              r.complete ? "" : ", INCOMPLETE");
}

bool haveXdotool() { return std::system("command -v xdotool >/dev/null 2>&1") == 0; }

}  // namespace

int main(int argc, char** argv) {
  const size_t characters = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  if (std::system("setxkbmap us") != 0) {
    std::fprintf(stderr, "typing_bench: needs an X server with XKB ($DISPLAY)\n");
    return 1;
  }
  // The keys a device can press stay reserved, as in the host, so the same spare keys are borrowed.
  auto backend = XInputBackend::open(nullptr, MacKeys::mappedEvdevCodes());
  if (!backend) {
    std::fprintf(stderr, "typing_bench: no X server with XTEST\n");
    return 1;
  }
  test::XObserver observer;
  InputInjector injector(backend);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the window map

  const std::string mixed = test::mixedText(characters);
  std::string ascii;
  for (size_t i = 0; ascii.size() < characters; ++i) ascii += "The quick brown fox jumps over the lazy dog. "[i % 45];

  const std::string file = "/tmp/typing_bench_" + std::to_string(getpid()) + ".txt";
  for (const auto& [name, text] : {std::pair<const char*, const std::string&>{"ASCII", ascii}, {"mixed", mixed}}) {
    std::printf("%s text, %zu characters:\n", name, codePoints(text));
    const Result host = measure(observer, text, [&] { injector.typeUnicode(text, false); });
    print("host typeUnicode", host);
    if (!haveXdotool()) {
      std::printf("  xdotool not installed: no comparison\n");
      continue;
    }
    std::ofstream(file) << text;
    for (const char* delay : {"12", "0"}) {
      const std::string command = std::string("xdotool type --delay ") + delay + " --file " + file;
      const Result tool = measure(observer, text, [&] { (void)std::system(command.c_str()); });
      const std::string label = std::string("xdotool type --delay ") + delay;
      print(label.c_str(), tool);
      if (tool.seconds > 0 && host.seconds > 0)
        std::printf("  %-28s %7.1fx\n", "ratio host / xdotool", (tool.seconds / double(tool.characters)) /
                                                                   (host.seconds / double(host.characters)));
    }
  }
  std::remove(file.c_str());
  return 0;
}
