#pragma once
// The completion token of every awaited operation on the loop: failures come back as
// values (`auto [ec, n] = co_await op(..., asTuple)`), not as exceptions.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ferrox {

inline constexpr auto asTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace ferrox
