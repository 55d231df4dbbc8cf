#pragma once
// Base64 (RFC 4648) in the standard and the URL-safe alphabet.
#include <optional>
#include <string>
#include <string_view>

namespace tavolin {

std::string b64encode(std::string_view bytes);
std::string urlsafe_b64encode(std::string_view bytes);
// Without the '=' padding, as JWTs and PKCE write it.
std::string urlsafe_b64encode_unpadded(std::string_view bytes);
// Lenient decoding: characters outside the alphabet are skipped, data after a complete pad
// ends the input, wrong padding fails (nullopt). The URL-safe form accepts both alphabets.
std::optional<std::string> b64decode(std::string_view text);
std::optional<std::string> urlsafe_b64decode(std::string_view text);

}  // namespace tavolin
