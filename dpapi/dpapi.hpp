#pragma once
// Protection of secrets for the current user on this machine. Windows: the Data Protection
// API (CryptProtectData/CryptUnprotectData). Elsewhere: AES-256-GCM with a per-user random
// key file mixed with the machine id. Another user or machine gets an error, never garbage.
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dpapi {

// Bytes in, bytes out; a WindowsError (kind name "WindowsError") on failure.
std::string protect(std::string_view data);
std::string unprotect(std::string_view data);

}  // namespace dpapi
