#include "relay/upstream/client_environment.hpp"

#include <cstdlib>

namespace relay {

namespace {

std::string firstSet(const EnvLookup& lookup, const char* upper, const char* lower) {
  if (auto v = lookup(upper)) return *v;
  return lookup(lower).value_or("");
}

}  // namespace

ClientEnvironment readClientEnvironment(const EnvLookup& lookup) {
  ClientEnvironment e;
  e.proxy = firstSet(lookup, "HTTPS_PROXY", "https_proxy");
  e.noProxy = firstSet(lookup, "NO_PROXY", "no_proxy");
  e.caFile = lookup("SSL_CERT_FILE").value_or("");
  e.caDir = lookup("SSL_CERT_DIR").value_or("");
  return e;
}

std::optional<std::string> processEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace relay
