// The test-side WebSocket client. Like the server, it keeps the network
// library inside this one translation unit.
#include "core/testing/ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <stdexcept>

namespace qx::testing {
namespace {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
}  // namespace

struct WsClient::Impl {
  net::io_context ioc{1};
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buf;
  bool connected = false;
  bool reading = false;
  std::deque<Message> messages;
  std::optional<Close> closed;

  ~Impl() {
    // Let pending operations finish (aborted) while this object is alive.
    beast::get_lowest_layer(ws).close();
    ioc.restart();
    ioc.poll();
  }

  // Runs the event loop until done() holds or the deadline passes.
  template <class Done>
  bool run_until(Done done, Clock::time_point deadline) {
    while (!done()) {
      auto now = Clock::now();
      if (now >= deadline) return false;
      if (ioc.stopped()) ioc.restart();
      if (ioc.run_one_for(deadline - now) == 0 && ioc.stopped() && !done()) {
        return false;  // nothing left that could complete
      }
    }
    return true;
  }

  void start_read() {
    if (reading || closed) return;
    reading = true;
    ws.async_read(buf, [this](beast::error_code ec, std::size_t) {
      reading = false;
      if (ec) {
        if (ec == websocket::error::closed) {
          closed = Close{ws.reason().code, std::string(ws.reason().reason.c_str())};
        } else {
          closed = Close{1006, {}};
        }
        return;
      }
      messages.push_back(Message{beast::buffers_to_string(buf.data())});
      buf.consume(buf.size());
    });
  }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() = default;

void WsClient::connect(int port, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       std::chrono::milliseconds timeout) {
  auto& s = *impl_;
  auto deadline = Clock::now() + timeout;
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));

  std::optional<beast::error_code> connect_result;
  beast::get_lowest_layer(s.ws).expires_after(timeout);
  beast::get_lowest_layer(s.ws).async_connect(endpoint, [&](beast::error_code ec) { connect_result = ec; });
  if (!s.run_until([&] { return connect_result.has_value(); }, deadline) || *connect_result) {
    throw std::runtime_error("websocket connect failed: " +
                             (connect_result ? connect_result->message() : std::string("timed out")));
  }
  beast::get_lowest_layer(s.ws).expires_never();
  // Like a browser: two small frames in a row must not wait for the
  // server's delayed acknowledgement of the first.
  beast::error_code ignored;
  beast::get_lowest_layer(s.ws).socket().set_option(tcp::no_delay(true), ignored);
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
  timeouts.handshake_timeout = std::chrono::duration_cast<std::chrono::seconds>(timeout) + std::chrono::seconds(1);
  s.ws.set_option(timeouts);
  s.ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));

  websocket::response_type response;
  std::optional<beast::error_code> handshake_result;
  s.ws.async_handshake(response, "127.0.0.1:" + std::to_string(port), target,
                       [&](beast::error_code ec) { handshake_result = ec; });
  if (!s.run_until([&] { return handshake_result.has_value(); }, deadline)) {
    throw std::runtime_error("websocket handshake timed out");
  }
  if (*handshake_result) {
    std::string why = handshake_result->message();
    if (response.result_int() != 0) why += " (HTTP " + std::to_string(response.result_int()) + ")";
    throw std::runtime_error("websocket handshake failed: " + why);
  }
  s.ws.text(true);
  s.connected = true;
}

void WsClient::send(const std::string& text) {
  auto& s = *impl_;
  if (!s.connected || s.closed) throw std::runtime_error("websocket send on a closed connection");
  std::optional<beast::error_code> result;
  s.ws.async_write(net::buffer(text), [&](beast::error_code ec, std::size_t) { result = ec; });
  if (!s.run_until([&] { return result.has_value(); }, Clock::now() + kHangGuard) || *result) {
    throw std::runtime_error("websocket send failed");
  }
}

std::optional<WsClient::Event> WsClient::receive(std::chrono::milliseconds timeout) {
  auto& s = *impl_;
  if (!s.connected) throw std::runtime_error("websocket receive before connect");
  auto take = [&]() -> std::optional<Event> {
    if (!s.messages.empty()) {
      Event e = std::move(s.messages.front());
      s.messages.pop_front();
      return e;
    }
    if (s.closed) return Event{*s.closed};
    return std::nullopt;
  };
  if (auto e = take()) return e;
  s.start_read();
  s.run_until([&] { return !s.messages.empty() || s.closed.has_value(); }, Clock::now() + timeout);
  return take();
}

void WsClient::close(std::uint16_t code, const std::string& reason) {
  auto& s = *impl_;
  if (!s.connected || s.closed) return;
  bool done = false;
  s.ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), [&](beast::error_code) { done = true; });
  s.run_until([&] { return done; }, Clock::now() + kHangGuard);
  if (!s.closed) s.closed = Close{code, reason};
  beast::get_lowest_layer(s.ws).close();
}

bool WsClient::is_closed() const { return impl_->closed.has_value(); }

}  // namespace qx::testing
