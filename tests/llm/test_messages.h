// A short way to write the conversations the client's tests send.
#pragma once

#include <string>
#include <utility>

#include "types/message.h"

namespace solvaren::llm::testing {

inline types::Message msg(std::string role, std::string content) {
  types::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

}  // namespace solvaren::llm::testing
