/*
 * Carries one request to the local server through as many hops as its redirects need, and turns
 * the outcome into an answer message. Each hop is set up on one reused libcurl handle; while the
 * owner runs the transfer, the callbacks collect the head and body into per-hop members. The head
 * decides what the hop is: until its blank line arrives the state is Waiting, then it becomes
 * Redirect or Final. When the transfer ends, that state and the result code choose between an
 * error answer, another hop and the finished answer. One deadline covers the whole chain.
 */
#include "tunnel/local_exchange.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "base/build_info.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "protocol/base64.hpp"

namespace ferrox {
namespace {

constexpr int kMaxRequests = 10;
// A redirect answer's body is read and dropped so the connection can be reused, unless
// it is longer than this.
constexpr std::size_t kMaxDiscardedBody = 64 * 1024;

// 304 is left out, so it reaches the sender as an ordinary final answer.
bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The value of `name` in the message's fields when it is there and not empty.
const std::string* nonEmptyField(const HeaderMap& headers, const std::string& name) {
  auto it = headers.find(name);
  return it != headers.end() && !it->second.empty() ? &it->second : nullptr;
}

// The comparison is exact, so it relies on field names spelled in this canonical form.
bool isCredentialField(std::string_view name) {
  return name == "Authorization" || name == "Www-Authenticate" || name == "Cookie" ||
         name == "Cookie2";
}

// Credentials follow a redirect only to the first host or one of its subdomains.
bool sameHostOrSubdomain(std::string_view host, std::string_view initial) {
  if (equalsIgnoreCase(host, initial)) return true;
  // For "api.localhost" against "localhost" the character at 13 - 9 - 1 = 3 is the dot, so it
  // passes; "mylocalhost" has 'y' at index 1 and is refused.
  return host.size() > initial.size() + 1 && host[host.size() - initial.size() - 1] == '.' &&
         equalsIgnoreCase(host.substr(host.size() - initial.size()), initial);
}

// Owns a string handed out by curl_url_get; a part that was not returned stays null and reads as
// empty.
struct CurlString {
  char* text = nullptr;
  ~CurlString() { curl_free(text); }
  std::string str() const { return text ? text : ""; }
};

void append(CurlList& list, const std::string& line) {
  // On failure libcurl returns null and leaves the old list intact, still owned by `list`. On
  // success a non-empty list keeps the same head pointer, so it must be released before reset(),
  // which would otherwise free the list just grown.
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) throw std::bad_alloc();
  (void)list.release();
  list.reset(grown);
}

}  // namespace

// A message that cannot be turned into a request does not fail here: the error stays in request_
// until start() reports it.
LocalExchange::LocalExchange(std::int64_t port, const RequestMessage& message,
                             LocalClientLimits limits, Clock::time_point deadline)
    : requestID_(message.RequestID),
      limits_(limits),
      deadline_(deadline),
      request_(makeLocalRequest(port, message)) {}

bool LocalExchange::start() {
  if (!request_.ok()) return fail(request_.error().text());
  url_ = request_->url;
  return prepareHop();
}

// Returning false lets callers end with `return fail(...)`, which matches their meaning of "answer
// ready".
bool LocalExchange::fail(std::string text) {
  answer_ = tunnelErrorResponse(requestID_, text);
  return false;
}

bool LocalExchange::prepareHop() {
  const LocalRequest& request = *request_;
  // Each hop gets only what earlier hops left: with 30000 ms in total and 12000 ms spent, the next
  // one has 18000 ms.
  const auto remaining =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
  // The cast cuts a rest below one millisecond to 0, and libcurl reads a timeout of 0 as no limit,
  // so zero must end the exchange here.
  if (remaining.count() <= 0)
    return fail(localServerError(request.errorOp, url_,
                                 "time limit of " + std::to_string(limits_.timeout.count()) +
                                     " ms exceeded while awaiting response headers"));
  ++requests_;

  if (easy_) {
    // The reset keeps live connections but returns every option to its default, which is why all
    // of them are set again below for each hop.
    curl_easy_reset(easy_.get());
  } else {
    easy_.reset(curl_easy_init());
    if (!easy_) throw std::bad_alloc();
  }
  // Nothing of a redirect's head or body may show up in the next hop's answer, so all per-hop
  // state is cleared here.
  state_ = HeadState::Waiting;
  status_ = 0;
  fields_.clear();
  location_.clear();
  headers_.clear();
  body_.clear();
  gunzip_.reset();
  capped_ = corrupt_ = false;
  discarded_ = 0;
  // transferError() takes an empty buffer as a sign that libcurl left no detailed message.
  errorBuffer_[0] = '\0';

  // Header fields: the message's own first, then what this client adds, then empty
  // "Name:" lines that stop libcurl from adding its defaults.
  headerList_.reset();
  const HeaderMap& fields = request.headers;
  // Later hops have no Host line of their own, so libcurl derives it from the new URL.
  if (firstHop_) append(headerList_, "Host: " + request.host);
  for (const auto& [name, value] : fields) {
    if (dropCredentials_ && isCredentialField(name)) continue;
    // referer_ is set only when the message has no Referer or an empty one, so this drops just the
    // empty one in favour of the line added below.
    if (name == "Referer" && !referer_.empty()) continue;
    if (value.empty()) {
      // An empty User-Agent means none; an empty Accept-Encoding counts as none.
      if (name == "User-Agent" || name == "Accept-Encoding") continue;
      append(headerList_, name + ";");  // libcurl's form for a field with an empty value
    } else {
      append(headerList_, name + ": " + value);
    }
  }
  if (!fields.count("User-Agent"))
    append(headerList_, "User-Agent: ferrox/" + std::string(buildVersion));
  if (!referer_.empty()) append(headerList_, "Referer: " + referer_);
  // gzip is requested only when the sender expressed no wish. A Range would then select bytes of
  // the compressed form, and HEAD has no body to unpack. headComplete() uses this flag to decide
  // whether unpacking is this client's job.
  askedGzip_ = !nonEmptyField(fields, "Accept-Encoding") && !nonEmptyField(fields, "Range") &&
               request.method != "HEAD";
  if (askedGzip_) append(headerList_, "Accept-Encoding: gzip");
  if (!fields.count("Accept")) append(headerList_, "Accept:");
  if (!fields.count("Content-Type")) append(headerList_, "Content-Type:");
  if (!fields.count("Expect")) append(headerList_, "Expect:");

  CURL* h = easy_.get();
  curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Without this libcurl would collapse "/../" and "/./" segments, and the server would see
  // another path than the one requested.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // An empty proxy overrides proxy settings from the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for timeouts, which do not go well with threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // followRedirect() does this instead, as it applies its own rules for credentials, Referer,
  // method and the hop limit.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Bodies go through as sent; gzip is undone here only when this client asked for it.
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  // libcurl keeps only pointers to the list, the error buffer and this object, so all must stay in
  // place until the transfer ends.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList_.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer_);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &LocalExchange::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &LocalExchange::onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);

  const std::string& method = request.method;
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.body || method == "POST" || method == "PUT" || method == "PATCH") {
    // A body always goes with a Content-Length; POST, PUT and PATCH send "0" without one.
    static const char kEmpty[] = "";
    // The data is not copied either: request.body must stay unchanged during the transfer. Without
    // a body the pointer still may not be null, or libcurl would ask a read callback for the data.
    const char* data = request.body ? request.body->data() : kEmpty;
    const auto size = static_cast<curl_off_t>(request.body ? request.body->size() : 0);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, size);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
    // POSTFIELDS alone would send POST; this replaces only the method word, so a DELETE or GET
    // with a body keeps its name.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  return true;
}

std::size_t LocalExchange::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
  return static_cast<LocalExchange*>(self)->header({data, size * count});
}

std::size_t LocalExchange::onBody(char* data, std::size_t size, std::size_t count, void* self) {
  return static_cast<LocalExchange*>(self)->body({data, size * count});
}

std::size_t LocalExchange::header(std::string_view line) {
  // Taken before the line is trimmed, because libcurl aborts the transfer when the returned count
  // differs from what it delivered.
  const std::size_t consumed = line.size();
  // Lines after the head of the final answer are trailers, which are not passed on.
  if (state_ != HeadState::Waiting) return consumed;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // A new head: an interim 1xx answer before it left fields that no longer count.
    fields_.clear();
    status_ = 0;
    // "HTTP/1.1 404 Not Found" has its first space at index 8, so the three characters after it
    // give 404. Without a readable code status_ stays 0.
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      auto code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), status_);
    }
    return consumed;
  }
  if (line.empty()) {
    // The state remains Waiting, so the real head that follows is still collected.
    if (status_ >= 100 && status_ < 200) {
      fields_.clear();
      return consumed;
    }
    headComplete();
    return consumed;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // A folded line continues the previous field's value.
    if (!fields_.empty()) {
      // "X-Note: one" followed by " two" becomes "one two".
      auto more = trimmed(line);
      if (!more.empty()) {
        auto& value = fields_.back().second;
        if (!value.empty()) value += ' ';
        value += more;
      }
    }
    return consumed;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return consumed;
  // Order and duplicates are kept here; headComplete() merges them.
  fields_.emplace_back(canonicalHeaderName(line.substr(0, colon)),
                       std::string(trimmed(line.substr(colon + 1))));
  return consumed;
}

// Runs once per hop, at the blank line that ends a non-interim head, before body() stores
// anything.
void LocalExchange::headComplete() {
  // Searches fields_, not headers_, so pointers it returns stay valid while entries are erased
  // from headers_ below.
  const auto first = [this](std::string_view name) -> const std::string* {
    for (const auto& [n, v] : fields_)
      if (n == name) return &v;
    return nullptr;
  };
  if (isRedirectStatus(status_)) {
    // A redirect status without a usable Location cannot be followed and is passed on as the final
    // answer.
    if (const auto* location = first("Location"); location && !location->empty()) {
      state_ = HeadState::Redirect;
      location_ = *location;
      return;
    }
  }
  state_ = HeadState::Final;

  bool chunked = false;
  for (const auto& [name, value] : fields_) {
    if (name == "Transfer-Encoding") {
      chunked = chunked || asciiLower(value).find("chunked") != std::string::npos;
      continue;  // consumed by libcurl, never passed on
    }
    // Repeated fields become one: "Vary: a" and "Vary: b" give "a, b".
    auto [it, inserted] = headers_.try_emplace(name, value);
    if (!inserted) {
      it->second += ", ";
      it->second += value;
    }
  }
  // The body is passed on whole and trailers are dropped, so neither field describes the answer
  // any more.
  if (chunked) {
    headers_.erase("Trailer");
    headers_.erase("Content-Length");
  }
  const auto* encoding = first("Content-Encoding");
  // The body will be stored unpacked, so the encoding and the compressed length must not reach the
  // sender.
  if (askedGzip_ && encoding && equalsIgnoreCase(*encoding, "gzip")) {
    headers_.erase("Content-Encoding");
    headers_.erase("Content-Length");
    gunzip_ = std::make_unique<GzipDecoder>();
    return;
  }
  const bool bodyless = request_->method == "HEAD" || status_ == 204 || status_ == 304;
  // Only a reservation: an unreadable length is ignored, and a huge one reserves no more than
  // maxBody. HEAD, 204 and 304 may announce a length for a body that never comes.
  if (const auto* length = first("Content-Length"); length && !bodyless && !chunked) {
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    if (ec == std::errc() && end == length->data() + length->size())
      body_.reserve(std::min(n, limits_.maxBody));
  }
}

// Returning 0 makes libcurl end the transfer with a write error; capped_ and corrupt_ then tell
// finish() whether that was a deliberate cut or broken data.
std::size_t LocalExchange::body(std::string_view data) {
  const std::size_t consumed = data.size();
  if (state_ == HeadState::Redirect) {
    discarded_ += data.size();
    return discarded_ > kMaxDiscardedBody ? 0 : consumed;
  }
  if (state_ != HeadState::Final) return consumed;
  if (gunzip_) {
    switch (gunzip_->feed(data, body_, limits_.maxBody)) {
      case GzipDecoder::Status::Ok:
        return consumed;
      case GzipDecoder::Status::Full:
        capped_ = true;
        return 0;
      case GzipDecoder::Status::Corrupt:
        corrupt_ = true;
        return 0;
    }
  }
  // With maxBody 100 and 90 bytes stored, room is 10: a block of 25 adds ten bytes and stops,
  // while a block of exactly 10 is taken whole.
  const std::size_t room = limits_.maxBody - body_.size();
  if (data.size() > room) {
    // The rest of the body is not wanted; stopping here drops the connection.
    body_.append(data.substr(0, room));
    capped_ = true;
    return 0;
  }
  body_.append(data);
  return consumed;
}

bool LocalExchange::finish(CURLcode result) {
  switch (state_) {
    case HeadState::Waiting:
      if (result == CURLE_OK)
        return fail(localServerError(request_->errorOp, url_, "malformed HTTP response"));
      return fail(localServerError(request_->errorOp, url_, transferError(result)));
    // A body cut off by body() ends in a write error and is still followed. A timeout is
    // different, since the shared deadline leaves no time for another hop.
    case HeadState::Redirect:
      // Whatever became of the redirect's own body, the redirect is followed.
      if (result == CURLE_OPERATION_TIMEDOUT)
        return fail(localServerError(request_->errorOp, url_, transferError(result)));
      return followRedirect();
    case HeadState::Final:
      break;
  }
  // A body cut at the cap counts as read whatever happened after the cut.
  const bool full = capped_ || body_.size() >= limits_.maxBody;
  // Corrupt data fails even at the cap. Below it, a gzip stream that stops early fails too,
  // although libcurl reports success.
  if (corrupt_ || (!full && (result != CURLE_OK || (gunzip_ && !gunzip_->complete()))))
    return fail("failed to read local response");
  buildAnswer();
  return false;
}

// Resolves Location against the current URL and changes the request only after every check has
// passed. A bad Location is reported with the current URL, later refusals with the next one.
bool LocalExchange::followRedirect() {
  LocalRequest& request = *request_;
  const auto badLocation = [&](std::string_view why) {
    return fail(localServerError(
        request.errorOp, url_,
        "failed to parse Location header " + quoted(location_) + ": " + std::string(why)));
  };

  // The fragment is never sent; a Location that is only a fragment names this same URL.
  const std::string reference = location_.substr(0, location_.find('#'));
  CurlUrl next(curl_url());
  if (!next) throw std::bad_alloc();
  if (auto rc = curl_url_set(next.get(), CURLUPART_URL, url_.c_str(), 0))
    return badLocation(curl_url_strerror(rc));
  if (!reference.empty()) {
    if (auto rc = curl_url_set(next.get(), CURLUPART_URL, reference.c_str(), CURLU_ALLOW_SPACE))
      return badLocation(curl_url_strerror(rc));
  }
  CurlString scheme, host, path, query;
  curl_url_get(next.get(), CURLUPART_SCHEME, &scheme.text, 0);
  curl_url_get(next.get(), CURLUPART_HOST, &host.text, 0);
  curl_url_get(next.get(), CURLUPART_PATH, &path.text, 0);
  const bool hasQuery = curl_url_get(next.get(), CURLUPART_QUERY, &query.text, 0) == CURLUE_OK;
  // The parts are read still percent-encoded, so a malformed escape is visible here. ALLOW_SPACE
  // may also have let raw spaces through, hence the escaping before the parts are put back.
  if (!hasValidEscapes(path.str())) return badLocation("invalid URL escape");
  const std::string escapedPath = escapeRequestPath(path.str());
  curl_url_set(next.get(), CURLUPART_PATH, escapedPath.c_str(), 0);
  if (hasQuery) {
    const std::string escapedQuery = escapeRequestQuery(query.str());
    curl_url_set(next.get(), CURLUPART_QUERY, escapedQuery.c_str(), 0);
  }
  curl_url_set(next.get(), CURLUPART_FRAGMENT, nullptr, 0);
  CurlString nextURL;
  if (auto rc = curl_url_get(next.get(), CURLUPART_URL, &nextURL.text, 0))
    return badLocation(curl_url_strerror(rc));

  // requests_ already counts the hop that just ended, so the tenth request may be answered by a
  // redirect but an eleventh is never sent.
  if (requests_ >= kMaxRequests)
    return fail(localServerError(request.errorOp, nextURL.str(), "stopped after 10 redirects"));
  const std::string nextScheme = asciiLower(scheme.str());
  if (nextScheme != "http" && nextScheme != "https")
    return fail(localServerError(request.errorOp, nextURL.str(),
                                 "unsupported protocol scheme " + quoted(scheme.str())));

  // These become a GET without a body; 307 and 308 repeat the method and body unchanged.
  if ((status_ == 301 || status_ == 302 || status_ == 303) && request.method != "GET" &&
      request.method != "HEAD") {
    request.method = "GET";
    request.body.reset();
  }
  // No Referer from an https page to an http one.
  const bool downgrade = url_.rfind("https:", 0) == 0 && nextScheme == "http";
  // Must run before url_ is replaced, as the page being left is the Referer. A non-empty Referer
  // in the message wins and is sent with its other fields.
  referer_ = nonEmptyField(request.headers, "Referer") || downgrade ? std::string() : url_;
  // Decided afresh on each hop from the host name alone, so a chain that returns to localhost
  // sends credentials again.
  dropCredentials_ = !sameHostOrSubdomain(host.str(), "localhost");
  url_ = nextURL.str();
  firstHop_ = false;
  return prepareHop();
}

std::string LocalExchange::transferError(CURLcode result) const {
  // Same wording as in prepareHop(), so a timeout reads alike whether it strikes between hops or
  // during one.
  if (result == CURLE_OPERATION_TIMEDOUT)
    return "time limit of " + std::to_string(limits_.timeout.count()) +
           " ms exceeded while awaiting response headers";
  std::string text = errorBuffer_[0] ? errorBuffer_ : curl_easy_strerror(result);
  // libcurl's own words for a failed connect hide the system's reason; name it instead.
  long osError = 0;
  // "Failed to connect to localhost port 3000 after 0 ms: Couldn't connect to server" becomes the
  // same text ending in "Connection refused" when that is the system's error.
  constexpr std::string_view kGeneric = ": Couldn't connect to server";
  if (result == CURLE_COULDNT_CONNECT &&
      curl_easy_getinfo(easy_.get(), CURLINFO_OS_ERRNO, &osError) == CURLE_OK && osError != 0 &&
      text.size() > kGeneric.size() && text.ends_with(kGeneric)) {
    text.resize(text.size() - kGeneric.size());
    text += ": ";
    text += std::strerror(static_cast<int>(osError));
  }
  return text;
}

// Returns the message directly and leaves answer_ alone. Once a final head has arrived the text
// matches finish()'s read failure; "Get" serves when there is no valid request to take an
// operation name from.
ResponseMessage LocalExchange::failWith(std::string_view cause) {
  if (state_ == HeadState::Final)
    return tunnelErrorResponse(requestID_, "failed to read local response");
  const std::string_view op = request_.ok() ? std::string_view(request_->errorOp) : "Get";
  return tunnelErrorResponse(requestID_, localServerError(op, url_, cause));
}

// Moves headers_ away, so it may run only once per exchange. An empty body leaves Body unset.
void LocalExchange::buildAnswer() {
  ResponseMessage answer;
  answer.RequestID = requestID_;
  answer.Status = status_;
  answer.Headers = std::move(headers_);
  if (!body_.empty()) answer.Body = base64Encode(body_);
  // Swapping frees the raw body's memory, which clear() would keep; the encoded copy is already
  // about a third larger.
  std::string().swap(body_);
  answer_ = std::move(answer);
}

}  // namespace ferrox
