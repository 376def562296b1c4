// The process-wide mailbox SendMessage drops messages into, per recipient in arrival order. A
// broadcast is kept once, under the recipient "*". Nothing in this program delivers, removes or
// stores the messages; the sender's answer is all the model learns. `mu` guards the map.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/clock.h"

namespace solvaren::tools::messages {

struct MailboxMessage {
  std::string From;
  std::string Text;
  std::string Summary;  // "summary", left out when empty
  util::WallTime Timestamp;
};

class MessageMailbox {
 public:
  explicit MessageMailbox(std::shared_ptr<util::Clock> clock = util::Clock::real());
  void Send(const std::string& from, const std::string& to, const std::string& text, const std::string& summary);
  // A copy of what the recipient has, oldest first (inspection).
  std::vector<MailboxMessage> Messages(const std::string& to) const;

 private:
  const std::shared_ptr<util::Clock> clock;
  mutable std::mutex mu;  // boxes
  std::map<std::string, std::vector<MailboxMessage>> boxes;
};

MessageMailbox& defaultMailbox();

}  // namespace solvaren::tools::messages
