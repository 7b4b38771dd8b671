// The proxy and trust settings the upstream client takes from the environment.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace relay {

struct ClientEnvironment {
  std::string proxy;    // "" for a direct connection
  std::string noProxy;  // hosts reached directly; "" for none
  std::string caFile;   // "" for the system's trusted roots
  std::string caDir;    // "" for the system's trusted roots
};

// Looks a variable up: nullopt when unset, the value (maybe empty) when set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// HTTPS_PROXY over https_proxy and NO_PROXY over no_proxy, a set but empty
// variable counting as set; SSL_CERT_FILE and SSL_CERT_DIR when not empty.
ClientEnvironment readClientEnvironment(const EnvLookup& lookup);

// The process environment through getenv(3).
std::optional<std::string> processEnv(const char* name);

}  // namespace relay
