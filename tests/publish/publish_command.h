#ifndef HALV_TESTS_PUBLISH_PUBLISH_COMMAND_H_
#define HALV_TESTS_PUBLISH_PUBLISH_COMMAND_H_

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace halv::publish {

// Runs halvane-publish with `arguments` (shell words) as publishers and scripts do; answers its
// exit status and puts its standard output and error, as written, into `output`.
inline int RunPublish(const std::string& arguments, std::string* output = nullptr) {
  const std::string command = std::string(HALV_PUBLISH_BINARY) + " " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    text.append(buffer, got);
  }
  const int status = ::pclose(pipe);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace halv::publish

#endif  // HALV_TESTS_PUBLISH_PUBLISH_COMMAND_H_
