#pragma once
// The real ferrox-standin service, started on loopback with free ports for an
// end-to-end test, and the pieces of a whole tunnel around it.

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace ferrox::testing {

// The stand-in the tests run: this build's own, or the one of the build it borrows from.
std::string standinBinary();

class Standin {
 public:
  // Starts ferrox-standin with `args` after the two loopback listen options and waits for
  // its "api" and "public" lines (and "certificate" with --tls-generate); ready() tells
  // whether they came.
  explicit Standin(std::vector<std::string> args = {});

  bool ready() const { return ready_; }
  const std::string& apiURL() const { return api_; }  // "http://127.0.0.1:PORT" (or https)
  int publicPort() const { return publicPort_; }
  // The certificate to trust with --tls-generate; "" without it.
  const std::string& trustFile() const { return trustFile_; }
  ChildProcess& process() { return *process_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string api_;
  int publicPort_ = 0;
  std::string trustFile_;
  bool ready_ = false;
};

// The environment for a ferrox run: HOME and a PATH that holds no browser opener.
std::vector<std::string> ferroxEnv(const std::string& home);

}  // namespace ferrox::testing
