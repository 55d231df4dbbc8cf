#pragma once
// OAuth 2.0 sign-in of a profile: the provider its configuration names, and the two flows,
// which store the tokens in the profile folder.
#include "engine/engine.hpp"
#include "oauth/oauth.hpp"

namespace engine {

// The authorization server and registration of the profile's configuration (its form values
// or config.json). OAuthError when something needed is missing or malformed.
oauth::Provider oauth_provider(const Config& cfg);

// Signs the profile in through the system browser and stores the tokens; returns the account.
std::string sign_in_with_browser(const fs::path& profile_dir, const Config& cfg,
                                 const std::function<void(const std::string& url)>& open_browser,
                                 const oauth::BrowserOptions& options = {});
// The same through the device flow.
std::string sign_in_with_device(const fs::path& profile_dir, const Config& cfg,
                                const std::function<void(const oauth::DeviceCode&)>& show,
                                const std::atomic<bool>* cancel = nullptr);

// The German hint added to a refused password LOGIN when the server has switched password
// logins off; nullopt when the reply does not say so.
std::optional<std::string> basic_auth_hint(const std::string& host, const std::string& reply_text);

}  // namespace engine
