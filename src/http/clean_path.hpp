// Slash-path normalisation, for the route table's cleaned paths and for
// resolving relative redirect targets: empty and "." segments dropped, ".."
// removes the segment before it and never climbs above the root, a final slash
// kept; a path that does not begin with "/" keeps the ".." it cannot resolve and
// reads "." when nothing is left.
#pragma once

#include <string>
#include <string_view>

namespace http {

enum class PathRoot {
  asWritten,  // rooted when the path begins with "/"
  always,     // rooted in any case, as a request path is
};

std::string cleanSlashPath(std::string_view path, PathRoot root = PathRoot::asWritten);

}  // namespace http
