#pragma once
// How Beast's WebSocket stream ends a connection over an AnyStream, found by
// argument-dependent lookup, for the stand-in's tunnel endpoint and the tests' WebSocket
// peer (ferrox's own client frames its connection itself). Beast calls it once
// the close exchange is over (or given up) and after a protocol error, so closing the
// stream is all that is left to do.

#include <utility>

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>

#include "net/stream.hpp"

namespace ferrox {

template <class Handler>
void async_teardown(boost::beast::role_type, AnyStream& stream, Handler&& handler) {
  stream.close();
  boost::asio::post(stream.get_executor(), boost::beast::bind_front_handler(
                                               std::forward<Handler>(handler),
                                               boost::beast::error_code{}));
}

}  // namespace ferrox
