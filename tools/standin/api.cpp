// The service API: browser and password sign-in, key creation, tunnel listing; and the
// hand-over of WebSocket upgrades to the tunnel endpoint.

#include <openssl/crypto.h>

#include "base/log.hpp"
#include "protocol/json.hpp"
#include "service.hpp"
#include "stream.hpp"
#include "web_text.hpp"

namespace standin {

namespace json = ferrox::json;

namespace {

constexpr std::size_t kMaxApiBody = 64 * 1024;
constexpr auto kApiIdle = std::chrono::seconds(30);

// {"k1":"v1","k2":"v2"} with the values escaped.
std::string jsonObject(std::initializer_list<std::pair<std::string_view, std::string_view>> m) {
  std::string out = "{";
  for (const auto& [k, v] : m) {
    // Before the first pair the text is just "{", of size 1, so no comma goes in; an empty list
    // gives "{}".
    if (out.size() > 1) out += ',';
    json::appendString(out, k);
    out += ':';
    json::appendString(out, v);
  }
  return out + "}";
}

Response jsonReply(const Request& req, http::status status, std::string body) {
  return reply(req, status, "application/json", std::move(body));
}

Response jsonError(const Request& req, http::status status, std::string_view message) {
  return jsonReply(req, status, jsonObject({{"error", message}}));
}

// The title and body go into the page as they stand, so a caller has to pass text that is already
// valid HTML.
Response htmlPage(const Request& req, http::status status, std::string_view title,
                  std::string_view body) {
  std::string page = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" +
                     std::string(title) +
                     "</title>\n<style>body{font-family:sans-serif;max-width:32em;margin:4em auto}"
                     "button{font-size:1.2em;padding:.4em 1.5em}</style></head>\n<body>\n<h1>" +
                     std::string(title) + "</h1>\n" + std::string(body) + "\n</body></html>\n";
  return reply(req, status, "text/html; charset=utf-8", std::move(page));
}

// The size test has to come first, since CRYPTO_memcmp reads a.size() bytes from both sides; it
// takes the same time wherever they differ.
bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A connection to the API, closed when a request and its answer take longer than
// kApiIdle. The stream leaves for the tunnel endpoint on an upgrade; the timer then finds
// nothing to close.
struct ApiConnection {
  explicit ApiConnection(ferrox::AnyStream s) : stream(std::move(s)), idle(stream.get_executor()) {}

  // Has to stay above idle: members are initialised in order of declaration, and idle takes its
  // executor from this stream.
  ferrox::AnyStream stream;
  net::steady_timer idle;
};

// Called once per request. expires_after cancels the wait left from the previous request, whose
// handler then gets an error code and does nothing. The handler holds a weak_ptr, so a pending
// timer doesn't keep a finished connection alive.
void watchIdle(const std::shared_ptr<ApiConnection>& conn) {
  conn->idle.expires_after(kApiIdle);
  conn->idle.async_wait([weak = std::weak_ptr(conn)](const boost::system::error_code& ec) {
    auto conn = weak.lock();
    if (!ec && conn && conn->stream) conn->stream.close();
  });
}

}  // namespace

Response reply(const Request& req, http::status status, std::string_view contentType,
               std::string body) {
  Response res(status, req.version());
  res.set(http::field::server, "ferrox-standin");
  res.set(http::field::content_type, contentType);
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(body);
  res.keep_alive(req.keep_alive());
  // Sets Content-Length from the body, so it has to come after the body is in place.
  res.prepare_payload();
  return res;
}

// Serves requests one after another until a read or write fails, the timer closes the stream, an
// answer ends keep-alive or a tunnel takes over. conn lives in the coroutine's frame, so the
// reference `stream` holds until the coroutine returns.
net::awaitable<void> Service::serveApi(ferrox::AnyStream accepted) {
  auto conn = std::make_shared<ApiConnection>(std::move(accepted));
  auto& stream = conn->stream;
  // Kept across passes of the loop: a read may take in bytes of the next request, and the next
  // parser starts with them.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxApiBody);
    watchIdle(conn);
    auto [ec, n] =
        co_await http::async_read(stream, buffer, parser, net::as_tuple(net::use_awaitable));
    if (ec) {
      // There is no finished request to answer here, so a blank one supplies the version that
      // reply() needs. The rest of the body may still be unread, so the connection can't carry
      // another request: keep_alive(false) tells the client so, and the break below ends the loop.
      if (ec == http::error::body_limit) {
        Request head;
        head.version(11);
        auto res = reply(head, http::status::payload_too_large, "text/plain", "body too large\n");
        res.keep_alive(false);
        co_await http::async_write(stream, res, net::as_tuple(net::use_awaitable));
      }
      break;
    }
    Request req = parser.release();
    auto target = std::string_view(req.target());
    if (target.substr(0, target.find('?')) == "/_tunnel/connect") {
      // A tunnel may last longer than kApiIdle, so the timer must not run on. The next line moves
      // the stream away; nothing here may use it afterwards.
      conn->idle.cancel();
      co_await serveTunnel(std::move(stream), std::move(req));
      co_return;
    }
    auto res = handleApi(req);
    auto [wec, wn] = co_await http::async_write(stream, res, net::as_tuple(net::use_awaitable));
    if (wec || !res.keep_alive()) break;
  }
  shutdownSocket(stream, tcp::socket::shutdown_send);
}

// Finds the handler by path and method. A path match with the wrong method only sets pathKnown and
// the search goes on, since a path can have two rows: POST /cli-auth passes over the GET row and
// reaches approve. PUT /cli-auth fits neither row and gets 405; an unlisted path gets 404.
Response Service::handleApi(const Request& req) {
  auto target = std::string_view(req.target());
  auto path = target.substr(0, target.find('?'));
  struct Route {
    std::string_view path;
    http::verb method;
    Response (Service::*handler)(const Request&);
  };
  static constexpr Route routes[] = {
      {"/api/auth/cli-init", http::verb::post, &Service::cliInit},
      {"/api/auth/cli-poll", http::verb::post, &Service::cliPoll},
      {"/cli-auth", http::verb::get, &Service::approvalPage},
      {"/cli-auth", http::verb::post, &Service::approve},
      {"/api/auth/login", http::verb::post, &Service::passwordLogin},
      {"/api/auth/token", http::verb::post, &Service::createKey},
      {"/api/tunnels", http::verb::get, &Service::listTunnels},
  };
  bool pathKnown = false;
  for (const auto& route : routes) {
    if (route.path != path) continue;
    if (route.method == req.method()) return (this->*route.handler)(req);
    pathKnown = true;
  }
  if (pathKnown) return jsonError(req, http::status::method_not_allowed, "method not allowed");
  return jsonError(req, http::status::not_found, "not found");
}

// Starts a browser sign-in. codes_ maps the code to its key, and an empty key means not approved
// yet. With autoApprove the key is there from the start, so the first poll already gets it.
Response Service::cliInit(const Request& req) {
  auto code = randomHex(16);
  std::string key;
  if (options_.autoApprove) {
    key = "fx_" + randomHex(16);
    apiKeys_.insert(key);
  }
  codes_[code] = key;
  return jsonReply(req, http::status::ok, jsonObject({{"code", code}}));
}

// For a code that gets approved, successive polls answer "pending", then "approved" with the key,
// then 400, because the entry is gone.
Response Service::cliPoll(const Request& req) {
  auto it = codes_.find(formField(req.body(), "code"));
  if (it == codes_.end())
    return jsonError(req, http::status::bad_request, "unknown or already used code");
  if (it->second.empty()) return jsonReply(req, http::status::ok, R"({"status":"pending"})");
  // A code gives its key once.
  auto key = std::move(it->second);
  codes_.erase(it);
  return jsonReply(req, http::status::ok, jsonObject({{"status", "approved"}, {"api_key", key}}));
}

// Shows the form and changes nothing; the key is made when the form posts the full code to
// approve().
Response Service::approvalPage(const Request& req) {
  auto target = std::string_view(req.target());
  // npos + 1 wraps to 0, so without this test a target that has no '?' would be taken whole as the
  // query.
  auto query = target.find('?') == std::string_view::npos ? std::string_view()
                                                          : target.substr(target.find('?') + 1);
  auto code = formField(query, "code");
  auto it = codes_.find(code);
  if (it == codes_.end())
    return htmlPage(req, http::status::not_found, "Unknown sign-in request",
                    "<p>This sign-in code is unknown or has already been used. Run "
                    "<code>ferrox login</code> again.</p>");
  if (!it->second.empty())
    return htmlPage(req, http::status::ok, "Already approved",
                    "<p>You can close this tab and return to the terminal.</p>");
  // The code is our own hex, so it needs no HTML escaping.
  return htmlPage(req, http::status::ok, "Approve ferrox sign-in",
                  "<p>A ferrox command line is waiting to sign in with the code <code>" +
                      code.substr(0, 8) +
                      "...</code>. Approve only if you started it.</p>\n"
                      "<form method=\"post\" action=\"/cli-auth\">"
                      "<input type=\"hidden\" name=\"code\" value=\"" +
                      code + "\"><button type=\"submit\">Approve</button></form>");
}

Response Service::approve(const Request& req) {
  auto it = codes_.find(formField(req.body(), "code"));
  if (it == codes_.end())
    return htmlPage(req, http::status::not_found, "Unknown sign-in request",
                    "<p>This sign-in code is unknown or has already been used.</p>");
  // A second press finds the key and leaves it, so the code still yields the key that was
  // registered first.
  if (it->second.empty()) {
    it->second = "fx_" + randomHex(16);
    apiKeys_.insert(it->second);
  }
  return htmlPage(req, http::status::ok, "Approved",
                  "<p>ferrox is signed in. You can close this tab and return to the "
                  "terminal.</p>");
}

Response Service::passwordLogin(const Request& req) {
  auto body = json::parse(req.body());
  if (!body || body->kind != json::Kind::Object)
    return jsonError(req, http::status::bad_request, "request body must be a JSON object");
  auto email = json::stringOrEmpty(*body, "email");
  auto password = json::stringOrEmpty(*body, "password");
  auto account = options_.accounts.find(email);
  // Compare a password even for an unknown e-mail, so timing tells nothing.
  std::string_view expected = account == options_.accounts.end()
                                  ? std::string_view("\x01")
                                  : std::string_view(account->second);
  bool match = sameSecret(expected, password);
  // The account test can't be left to `match`: a password of the single byte 0x01 equals the
  // placeholder. The three failures share one answer, so its text doesn't tell whether the e-mail
  // exists.
  if (account == options_.accounts.end() || !match || email.empty())
    return jsonError(req, http::status::unauthorized, "invalid credentials");
  auto token = "lt_" + randomHex(16);
  loginTokens_.insert(token);
  return jsonReply(req, http::status::ok, jsonObject({{"token", token}}));
}

Response Service::createKey(const Request& req) {
  if (!loginTokens_.contains(bearerToken(req[http::field::authorization])))
    return jsonError(req, http::status::unauthorized, "invalid or expired token");
  auto key = "fx_" + randomHex(16);
  apiKeys_.insert(key);
  return jsonReply(req, http::status::created, jsonObject({{"key", key}}));
}

Response Service::listTunnels(const Request& req) {
  auto key = bearerToken(req[http::field::authorization]);
  if (!apiKeys_.contains(key))
    return jsonError(req, http::status::unauthorized, "invalid or expired API key");
  std::vector<const Tunnel*> mine;
  for (const auto& [slug, tunnel] : tunnels_)
    if (tunnel->key == key) mine.push_back(tunnel.get());
  // Tunnels with equal connectedAt are ordered by slug, so the list doesn't depend on the order in
  // tunnels_.
  std::sort(mine.begin(), mine.end(), [](const Tunnel* a, const Tunnel* b) {
    return std::tie(a->connectedAt, a->slug) < std::tie(b->connectedAt, b->slug);
  });
  std::string out = R"({"tunnels":[)";
  for (const auto* t : mine) {
    // The text ends with '[' just before the first entry and with '}' before later ones. No
    // tunnels give {"tunnels":[]}.
    if (out.back() != '[') out += ',';
    out += jsonObject({{"slug", t->slug}, {"url", t->url}, {"connected_at", t->connectedAt}});
  }
  out += "]}";
  return jsonReply(req, http::status::ok, std::move(out));
}

}  // namespace standin
