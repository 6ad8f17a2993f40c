#pragma once
// Command line of ferrox-standin.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace standin {

struct Options {
  boost::asio::ip::tcp::endpoint apiListen{boost::asio::ip::make_address_v4("127.0.0.1"), 8080};
  boost::asio::ip::tcp::endpoint publicListen{boost::asio::ip::make_address_v4("127.0.0.1"), 8081};
  bool autoApprove = false;
  std::map<std::string, std::string> accounts;  // e-mail to password
  // Longer than the client's 30 s for the local hop, so that its answer (a 502 that says
  // why) is the one the public client sees.
  std::chrono::milliseconds responseTimeout{35'000};
  std::chrono::milliseconds pingInterval{20'000};
  // TLS: a certificate and key from files, or a throwaway authority made at start.
  std::string tlsCert;
  std::string tlsKey;
  bool tlsGenerate = false;
  bool plainPublic = false;  // the public listener stays plain HTTP under TLS
  bool help = false;
};

extern const char* const kUsage;

// Parses the words after the program name; --account-file is read here.
ferrox::Result<Options> parseOptions(const std::vector<std::string>& args);

}  // namespace standin
