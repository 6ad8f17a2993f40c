// Feeds arbitrary bytes to the tunnel message readers; whatever reads as a request must
// survive a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/base64.hpp"
#include "protocol/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ferrox::decodeEnvelope(text);
  (void)ferrox::decodeTunnelReady(text);
  (void)ferrox::decodeError(text);

  if (auto request = ferrox::decodeRequest(text)) {
    auto again = ferrox::decodeRequest(ferrox::encodeRequest(*request));
    if (!again || again->Type != request->Type || again->RequestID != request->RequestID ||
        again->Method != request->Method || again->Path != request->Path ||
        again->Headers != request->Headers || again->Body != request->Body) {
      std::abort();
    }
    if (auto body = ferrox::base64Decode(request->Body)) {
      if (ferrox::base64Decode(ferrox::base64Encode(*body)) != *body) std::abort();
    }
  }

  if (auto response = ferrox::decodeResponse(text)) {
    auto again = ferrox::decodeResponse(ferrox::encodeResponse(*response));
    if (!again || again->Status != response->Status || again->Headers != response->Headers ||
        again->Body != response->Body || again->RequestID != response->RequestID) {
      std::abort();
    }
  }
  return 0;
}
