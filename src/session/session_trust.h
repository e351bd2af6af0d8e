#pragma once
// What the handshake needs of the device registry, the pairing token holder and the failure
// limiter. The production implementation (transport_bridge.h) forwards to the transport's
// DeviceStore, PairingManager and FailureLimiter; tests may use those directly or a fake.
// Called on the session queue; implementations are thread-safe.

#include <optional>
#include <string>

namespace tavrin {

struct SessionDevice {
  std::string id;
  std::string name;
  std::string publicKey;  // DER SubjectPublicKeyInfo
};

class SessionTrust {
 public:
  virtual ~SessionTrust() = default;
  virtual std::optional<SessionDevice> findDevice(const std::string& id) = 0;
  // Adds the device, or renames the record that already holds this key.
  virtual SessionDevice addDevice(const std::string& name, const std::string& publicKey) = 0;
  // Uses up the one-time pairing token; true only for the current, unexpired, unused token.
  virtual bool consumePairingToken(const std::string& token) = 0;
  // The bytes a device signs to prove its key.
  virtual std::string authMessage(const std::string& hostID, const std::string& deviceID,
                                  const std::string& nonce) = 0;
  virtual bool isBlocked(const std::string& peer) = 0;
  virtual void fail(const std::string& peer) = 0;
  virtual void clear(const std::string& peer) = 0;
};

}  // namespace tavrin
