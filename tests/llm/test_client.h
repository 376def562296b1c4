// The model client the gateway tests talk through: every wait for the service's next data (first
// and next, in each dialect) is `idle`, and the waits between attempts go through `clock`.
#pragma once

#include <memory>
#include <string>

#include "llm/cloud_client.h"
#include "util/clock.h"

namespace solvaren::llm::testing {

// Null where the client cannot be made (the test then says why it needed one).
inline std::shared_ptr<CloudClient> testClient(const std::string& key, const std::string& endpoint,
                                               const std::string& model, int maxTokens, util::Duration idle,
                                               std::shared_ptr<util::Clock> clock) {
  auto c = NewCloudClient(key, endpoint, model, maxTokens, 0.7);
  if (!c) return nullptr;
  CloudTimings t;
  t.FirstIdle = t.NextIdle = t.OpenAIFirstIdle = t.OpenAINextIdle = t.ThinkingFirstIdle = t.ThinkingNextIdle = idle;
  t.Clock = std::move(clock);
  (*c)->SetTimings(t);
  return *c;
}

}  // namespace solvaren::llm::testing
