// Asio's own implementation, compiled once for the whole program instead of inline in
// every file that includes an Asio header (BOOST_ASIO_SEPARATE_COMPILATION is set for
// all targets).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
