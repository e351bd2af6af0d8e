#pragma once
// The error a host service throws at its boundary: a domain named after the service
// ("CaptureService", "EncoderService"), a numeric code and a description (what()).

#include <stdexcept>
#include <string>

namespace tavrin {

class ServiceError : public std::runtime_error {
 public:
  ServiceError(std::string domain, int code, const std::string& description)
      : std::runtime_error(description), domain_(std::move(domain)), code_(code) {}
  const std::string& domain() const { return domain_; }
  int code() const { return code_; }

 private:
  std::string domain_;
  int code_;
};

}  // namespace tavrin
