// tavrin-session-host: a test program that wires the session manager to the real transport,
// the way the application does, and reports what the application would see on standard
// output, one line each:
//   ready <fingerprint> <host id>
//   token <pairing token>          (after start and after each "mint")
//   paired <name>
//   status connected=<0|1> detail=<text> via=<text> name=<text> shielded=<0|1>
//   event began|ended <device> via=<via> peer=<peer> [reason=<reason> intentional=<0|1>]
//   file received <saved path>
//   file sent <name> ok=<0|1> error=<text>
//   transfers <name>:<state>:<done>/<size>;...   (the transfer list, on each publication)
// Commands on standard input: "mint", "remove <device id>", "disconnect", "send <path>", "quit".
// With $DISPLAY set it also drives that X server's input, key map and display list.
#include <iostream>
#include <mutex>
#include <string>

#include "hostcore/log.h"
#include "platform/random_id.h"
#include "platform/serial_queue.h"
#include "platform/settings_store.h"
#include "session/session_desktop.h"
#include "session/session_manager.h"
#include "session/session_transport.h"
#include "support/memory_report.h"
#include "transport/device_store.h"
#include "transport/host_identity.h"
#include "transport/pairing_manager.h"

using namespace tavrin;

namespace {

std::mutex outputMutex;
void say(const std::string& line) {
  std::lock_guard lock(outputMutex);
  std::cout << line << std::endl;
}

const char* stateName(FileTransferState::Kind kind) {
  switch (kind) {
    case FileTransferState::Kind::waiting: return "waiting";
    case FileTransferState::Kind::preparing: return "preparing";
    case FileTransferState::Kind::sending: return "sending";
    case FileTransferState::Kind::verifying: return "verifying";
    case FileTransferState::Kind::done: return "done";
    case FileTransferState::Kind::failed: break;
  }
  return "failed";
}

void reportFileTransfers(FileTransferManager& files) {
  FileTransferManager::Reports reports;
  reports.onReceived = [](const std::filesystem::path& saved) {
    say("file received " + saved.string());
  };
  reports.onSent = [](const std::string& name, bool ok, const std::string& error) {
    say("file sent " + name + " ok=" + std::to_string(ok) + " error=" + error);
  };
  reports.onChange = [](const std::vector<FileTransferItem>& list) {
    std::string line = "transfers ";
    for (const auto& item : list) {
      line += item.name + ":" + stateName(item.state.kind) + ":" + std::to_string(item.done) +
              "/" + std::to_string(item.size) + ";";
    }
    say(line);
  };
  files.setReports(std::move(reports));
}

}  // namespace

int main() {
  test::installMemoryReport();
  Log::open("korvel-host");
  SettingsStore settings("com.tavrinremote.host");
  std::string hostID = settings.getString("hostID").value_or("");
  if (hostID.empty()) {
    hostID = randomUuid();
    settings.set("hostID", hostID);
  }
  HostIdentity identity = HostIdentity::findOrCreate();

  SerialQueue mainQueue("test.main");
  auto post = [&mainQueue](std::function<void()> work) { mainQueue.post(std::move(work)); };
  auto devices = std::make_shared<DeviceStore>(std::filesystem::path{}, post);
  auto pairing = std::make_shared<PairingManager>();
  const int lifetime = 300;

  // On an X server the session also injects input and reports the key map and displays.
  QueueTimerSource mainTimers(mainQueue);
  DesktopSeams seams = makeDesktopSeams(mainQueue, mainTimers);
  seams.audio->hostAudio->useSettings(&settings);

  SessionManager::Config config;
  config.features = seams.features;
  config.hostID = hostID;
  config.trust = std::make_shared<TransportTrust>(devices, pairing);
  config.listener = std::make_shared<TlsChannelListener>(identity.serverContext());
  config.mainRunner = &mainQueue;
  auto manager = SessionManager::create(std::move(config));
  connectDesktopSeams(seams, manager);
  manager->onPaired = [](const std::string& name) { say("paired " + name); };
  manager->onStatus = [](const SessionManager::Status& s) {
    say("status connected=" + std::to_string(s.connected) + " detail=" + s.detail +
        " via=" + s.via + " name=" + s.deviceName + " shielded=" + std::to_string(s.shielded));
  };
  manager->onSessionEvent = [](const SessionManager::SessionEvent& e) {
    std::string line = std::string("event ") +
                       (e.kind == SessionManager::SessionEvent::Kind::began ? "began" : "ended") +
                       " " + e.device + " via=" + e.via + " peer=" + e.peer;
    if (e.kind == SessionManager::SessionEvent::Kind::ended)
      line += " reason=" + e.reason + " intentional=" + std::to_string(e.intentional);
    say(line);
  };

  reportFileTransfers(*seams.files);

  auto mint = [&] {
    const std::string token = PairingManager::mintToken();
    pairing->set(token, std::chrono::system_clock::now() + std::chrono::seconds(lifetime));
    say("token " + token);
  };

  try {
    manager->start();
  } catch (const std::exception& e) {
    say(std::string("start failed ") + e.what());
    return 1;
  }
  say("ready " + identity.fingerprint() + " " + hostID);
  mint();

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "mint") {
      mint();
    } else if (line.rfind("remove ", 0) == 0) {
      const std::string id = line.substr(7);
      mainQueue.post([&, id] {
        devices->remove(id);
        manager->deviceRemoved(id);
      });
    } else if (line.rfind("send ", 0) == 0) {
      manager->sendFiles({std::filesystem::path(line.substr(5))});
    } else if (line == "disconnect") {
      manager->disconnect("Mac で切断");
    } else if (line == "quit") {
      break;
    }
  }
  // Shut down in order, as the application does: the session layer stops (no more connections,
  // the session ends, its queues finish), then the main queue runs what it was left.
  manager->stop();
  mainQueue.sync([] {});
  Log::flush();
  return 0;
}
