#pragma once

// Short names for the Boost libraries the HTTP layer is built on.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>

namespace vorn::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using ErrorCode = boost::beast::error_code;
// Header fields take their memory from the loop thread's cache of recently
// freed blocks: a request's fields are made and freed on every request, and
// from malloc each would cost more than parsing it.
using Fields = boost::beast::http::basic_fields<boost::asio::recycling_allocator<char>>;
using Status = boost::beast::http::status;

template <typename T>
using Task = boost::asio::awaitable<T>;

}  // namespace vorn::http
