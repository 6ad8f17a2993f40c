#pragma once
// What the tunnel logs on standard error: a line per request and the lines of trouble,
// as a person reads them (the default), or as one JSON object per line for a script or
// a log shipper (connect --log-format json), the connection's events and connect's own
// warnings and errors included, so that every line on standard error is then an object.

#include <chrono>
#include <cstddef>
#include <string_view>

namespace ferrox {

enum class LogFormat { Text, Json };

// One request as the log reports it.
struct RequestRecord {
  std::string_view requestID;
  std::string_view method;  // as the message had them
  std::string_view path;
  long long status = 0;
  std::chrono::microseconds duration{0};  // from the message to the answer's write
  std::size_t requestBytes = 0;           // bodies, decoded
  std::size_t answerBytes = 0;
  bool madeUp = false;  // the answer is ferrox's own, not the local server's
};

class TunnelLog {
 public:
  explicit TunnelLog(LogFormat format) : format_(format) {}

  void request(const RequestRecord& record) const;
  // Events that the text form shows on standard output only.
  void connected(std::string_view publicURL) const;
  void disconnected(std::string_view why, std::chrono::milliseconds delay) const;
  // Any other line ("invalid message: ...", "[ID] write error: ...").
  void note(std::string_view text) const;
  // connect's own lines, "Warning: TEXT" and "Error: TEXT" in the text form.
  void warning(std::string_view text) const;
  void error(std::string_view text) const;

 private:
  // A line of connect's own: `prefix` and the text, or an object of kind `event`.
  void message(std::string_view event, std::string_view prefix, std::string_view text) const;

  LogFormat format_;
};

}  // namespace ferrox
