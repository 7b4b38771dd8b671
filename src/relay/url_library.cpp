// Boost.URL compiled into the relay rather than loaded as libboost_url.so: the
// shared library costs some 600 KiB of resident memory at start for the few
// parsing functions the origin check uses.
#include <boost/url/src.hpp>
