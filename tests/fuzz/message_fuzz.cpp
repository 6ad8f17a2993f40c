// Feeds arbitrary bytes to the tunnel message readers; whatever reads as a request must
// survive a write and a second read unchanged, and the one-pass readers must give what
// the reference reader gives, error texts included.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/base64.hpp"
#include "protocol/messages.hpp"

namespace {

// Ends the run through abort, which the fuzzer reports as a crash. Unlike assert, the check stays
// in builds that define NDEBUG.
void require(bool ok) {
  if (!ok) std::abort();
}

// The error texts of two results agree, or both succeeded.
template <class A, class B>
bool sameOutcome(const A& a, const B& b) {
  // Once the two agree on ok(), the next line asks for error() only when both have failed.
  if (a.ok() != b.ok()) return false;
  return a.ok() || a.error().text() == b.error().text();
}

// A null want stands for a record the reference read without error, so got must then be empty;
// otherwise both texts must match.
bool sameRecordError(const std::optional<ferrox::Error>& got, const ferrox::Error* want) {
  if (got.has_value() != (want != nullptr)) return false;
  return !want || got->text() == want->text();
}

// The body bytes and validity the reference reader's path gets from a Base64 text.
void requireBody(std::string_view base64, const std::string& body, bool invalid) {
  // An empty text means no body at all: no bytes and no invalid mark, settled here without calling
  // the decoder.
  if (base64.empty()) {
    require(body.empty() && !invalid);
    return;
  }
  auto bytes = ferrox::base64Decode(base64);
  // Text that does not decode must be flagged. The bytes are compared only when there are some, so
  // body is left unchecked in the invalid case.
  require(invalid == !bytes);
  if (bytes) require(body == *bytes);
}

// Compares in three steps: the envelope, then the one record its Type selects, then the fields of
// the other records, which must have stayed empty.
void checkDecodeMessage(std::string_view text,
                        const ferrox::Result<ferrox::reference::Envelope>& envelope) {
  auto got = ferrox::decodeMessage(text);
  require(sameOutcome(got, envelope));
  if (!got) return;
  require(got->Type == envelope->Type);
  const auto& type = got->Type;
  if (type == "tunnel_ready") {
    auto want = ferrox::reference::decodeTunnelReady(text);
    // The pointer refers into want, so want has to outlive this call.
    require(sameRecordError(got->recordError, want ? nullptr : &want.error()));
    if (want) {
      require(got->Ready.Type == want->Type && got->Ready.URL == want->URL &&
              got->Ready.Slug == want->Slug);
    }
  } else if (type == "error") {
    auto want = ferrox::reference::decodeError(text);
    require(sameRecordError(got->recordError, want ? nullptr : &want.error()));
    if (want) require(got->Failure.Type == want->Type && got->Failure.Message == want->Message);
  } else if (type == "request") {
    auto want = ferrox::reference::decodeRequest(text);
    require(sameRecordError(got->recordError, want ? nullptr : &want.error()));
    if (want) {
      const auto& r = got->Request;
      // The record's own Body stays empty because the one-pass reader puts the decoded bytes in
      // got->body; the reference keeps the Base64 text instead.
      require(r.Type == want->Type && r.RequestID == want->RequestID && r.Method == want->Method &&
              r.Path == want->Path && r.Headers == want->Headers && r.Body.empty());
      requireBody(want->Body, got->body, got->bodyInvalid);
    }
  } else {
    // A type outside these three is no error, as long as the envelope itself reads.
    require(!got->recordError);
  }
  // A record that failed must not leave these fields half filled. A "request" with a recordError,
  // for example, has to show no path, headers or body.
  if (type != "tunnel_ready" || got->recordError) require(got->Ready.URL.empty());
  if (type != "error" || got->recordError) require(got->Failure.Message.empty());
  if (type != "request" || got->recordError) {
    require(got->Request.Headers.empty() && got->Request.Path.empty() && got->body.empty() &&
            !got->bodyInvalid);
  }
}

void checkDecodeClientMessage(std::string_view text,
                              const ferrox::Result<ferrox::reference::Envelope>& envelope) {
  auto got = ferrox::decodeClientMessage(text);
  require(sameOutcome(got, envelope));
  if (!got) return;
  require(got->Type == envelope->Type);
  // Only "response" has a record on this side; with another type the reader must report no error
  // and fill nothing in.
  if (got->Type != "response") {
    require(!got->recordError && got->Response.RequestID.empty() && got->body.empty());
    return;
  }
  auto want = ferrox::reference::decodeResponse(text);
  require(sameRecordError(got->recordError, want ? nullptr : &want.error()));
  if (!want) return;
  const auto& r = got->Response;
  require(r.Type == want->Type && r.RequestID == want->RequestID && r.Status == want->Status &&
          r.Headers == want->Headers && r.Body.empty());
  requireBody(want->Body, got->body, got->bodyInvalid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Read once, as the yardstick for both one-pass readers. The two calls after it drop their
  // results: they run those readers on text of whatever type, where checkDecodeMessage calls them
  // only for a matching one.
  auto envelope = ferrox::reference::decodeEnvelope(text);
  (void)ferrox::reference::decodeTunnelReady(text);
  (void)ferrox::reference::decodeError(text);
  checkDecodeMessage(text, envelope);
  checkDecodeClientMessage(text, envelope);

  if (auto request = ferrox::reference::decodeRequest(text)) {
    // Records are compared, not texts, so the input may be spelled differently from what the
    // writer produces.
    auto again = ferrox::reference::decodeRequest(ferrox::encodeRequest(*request));
    if (!again || again->Type != request->Type || again->RequestID != request->RequestID ||
        again->Method != request->Method || again->Path != request->Path ||
        again->Headers != request->Headers || again->Body != request->Body) {
      std::abort();
    }
    // A request can read well while its Body is not valid Base64, so the round trip of the bytes
    // is tried only when it decodes.
    if (auto body = ferrox::base64Decode(request->Body)) {
      if (ferrox::base64Decode(ferrox::base64Encode(*body)) != *body) std::abort();
    }
  }

  if (auto response = ferrox::reference::decodeResponse(text)) {
    auto again = ferrox::reference::decodeResponse(ferrox::encodeResponse(*response));
    if (!again || again->Status != response->Status || again->Headers != response->Headers ||
        again->Body != response->Body || again->RequestID != response->RequestID) {
      std::abort();
    }
    // The writer with a raw body gives the same text as the record writer.
    if (auto body = ferrox::base64Decode(response->Body)) {
      // Starts empty, so that it holds this one message and nothing else when compared below.
      std::string out;
      ferrox::encodeResponseTo(out, response->RequestID, response->Status, response->Headers,
                               *body);
      // The raw-body writer takes no type and no Base64 text, so the copy gets the fixed type and
      // a fresh encoding. The original Body may be another spelling of the same bytes: "QR=="
      // decodes to "A", which encodes as "QQ==".
      ferrox::ResponseMessage same = *response;
      same.Type = "response";
      same.Body = ferrox::base64Encode(*body);
      if (out != ferrox::encodeResponse(same)) std::abort();
    }
  }
  return 0;
}
