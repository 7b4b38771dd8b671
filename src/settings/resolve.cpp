#include <unistd.h>

#include <cstdlib>

#include "settings/settings.hpp"
#include "text/write_all.hpp"

namespace settings {

Settings resolve(int argc, char** argv) {
  // The environment is read first, in this order, so a bad HTTP_PORT is fatal
  // even when the command line sets http_port or asks for help.
  const Settings builtIn;
  Settings defaults;
  defaults.httpPort = LookupEnvOrInt("HTTP_PORT", builtIn.httpPort);
  defaults.logLevel = LookupEnvOrString("LOGLEVEL", builtIn.logLevel);
  defaults.redirectURI = LookupEnvOrString("REDIRECT_URI", builtIn.redirectURI);

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseResult parsed = parseCommandLine(args, defaults);
  if (parsed.kind == ParseResult::Kind::ok) return std::move(parsed.settings);

  std::string out;
  if (parsed.kind == ParseResult::Kind::error) out = parsed.error + "\n";
  out += usageText(argc > 0 ? argv[0] : "", defaults);
  (void)text::writeAll(STDERR_FILENO, out);  // nothing more can be told; the exit status still says it
  std::_Exit(2);
}

}  // namespace settings
