// tavrin-host: the host process.
#include <csignal>
#include <string>

#include "hostcore/log.h"
#include "hostcore/peer_address.h"

int main(int argc, char** argv) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  tavrin::Log::open("korvel-host");
  tavrin::Log::info("Tavrin Host starting");
  for (const auto& address : tavrin::offerableAddresses())
    tavrin::Log::info("host address " + address);

  int received = 0;
  sigwait(&signals, &received);
  tavrin::Log::info("Tavrin Host stopping");
  tavrin::Log::flush();
  return 0;
}
