// Beast's own implementation, compiled once (BOOST_BEAST_SEPARATE_COMPILATION is set for
// all targets).
#include <boost/beast/src.hpp>
