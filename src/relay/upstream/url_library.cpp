// Boost.URL compiled into the relay (its one-file build) rather than loaded as
// libboost_url.so, for the few parsing functions the origin check uses.
//
// One of its sources includes <iostream> without using it, and <iostream>
// defines in every file that includes it a static object that sets up the
// standard streams at start: resident memory for streams the relay never uses
// (bench/README.md). The header's guard (libstdc++'s) is set first, after the
// stream classes it would have declared.
#include <istream>
#include <ostream>
#define _GLIBCXX_IOSTREAM 1
#include <boost/url/src.hpp>
