/*
 * Keeps messages in memory per recipient, stamping each with the clock's time; senders and readers
 * may be on different threads.
 */
#include "tools/messages/mailbox.h"

namespace solvaren::tools::messages {

// A null clock becomes the real one, so Send can use it unchecked.
MessageMailbox::MessageMailbox(std::shared_ptr<util::Clock> clk) : clock(clk ? std::move(clk) : util::Clock::real()) {}

void MessageMailbox::Send(const std::string& from, const std::string& to, const std::string& text,
                          const std::string& summary) {
  std::lock_guard lk(mu);
  boxes[to].push_back(MailboxMessage{from, text, summary, clock->now()});
}

std::vector<MailboxMessage> MessageMailbox::Messages(const std::string& to) const {
  std::lock_guard lk(mu);
  auto it = boxes.find(to);
  return it == boxes.end() ? std::vector<MailboxMessage>{} : it->second;
}

MessageMailbox& defaultMailbox() {
  static MessageMailbox box;
  return box;
}

}  // namespace solvaren::tools::messages
