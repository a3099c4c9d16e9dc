// Where Boost.JSON and Boost.URL come as headers only (the Windows cross-build), their
// compiled parts are built here, once for the whole program.
#if defined(KORVANE_HEADER_ONLY_LIBS)
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
#endif
