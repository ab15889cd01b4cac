#pragma once

// Short names for the Boost libraries the HTTP layer is built on.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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
using Fields = boost::beast::http::fields;
using Status = boost::beast::http::status;

template <typename T>
using Task = boost::asio::awaitable<T>;

}  // namespace vorn::http
