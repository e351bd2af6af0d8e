#pragma once
// Secure random values: bytes from the system's cryptographic generator and random (version 4)
// UUIDs in their lower-case 8-4-4-4-12 form. Both throw std::runtime_error when the generator
// fails. Any thread.

#include <string>

namespace tavrin {

std::string secureRandomBytes(size_t count);
std::string randomUuid();

}  // namespace tavrin
