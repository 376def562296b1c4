// The messenger: an in-memory bus between agents (the parent and its subagents, each known by
// its id). Direct messages go to the recipient's handlers and are not kept; broadcasts are kept
// under "all" and go to every handler, the sender's own included; channels have a fixed member
// list and keep their history, and a channel message goes to every member but the sender. A
// request waits for a reply with its request id, up to a time-out.
//
// Every delivery runs on a background task of its own (util/background.h) with its own copy of
// the message and holds the handler by shared ownership; sending returns without waiting, and
// deliveries have no order among themselves. Handlers may be called from several tasks at once.
//
// Locking: `mu` (reader-writer) guards the channel table, the broadcasts and the handler lists;
// each channel's own lock guards its messages, taken after `mu`. Sending releases `mu` before it
// starts deliveries, so a handler may send, subscribe or unsubscribe.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "util/clock.h"
#include "util/error.h"
#include "util/json.h"

namespace solvaren::subagents {

using MessageType = std::string;

struct Message {
  std::string ID;  // "msg-%d"
  std::string From;
  std::string To;  // empty for broadcasts and channel messages
  MessageType Type;
  std::string Content;
  std::optional<util::Json> Data;  // an object, or absent
  util::WallTime Timestamp{};
  bool Read = false;
};

using MessageHandler = std::function<void(const Message&)>;

class MessageChannel {
 public:
  std::string ID;  // "ch-%d"
  std::vector<std::string> Agents;
  util::WallTime CreatedAt{};

  std::vector<Message> Messages() const;

 private:
  friend class Messenger;
  mutable std::shared_mutex mu;
  std::vector<Message> messages;
};

class Messenger {
 public:
  Messenger() = default;
  Messenger(const Messenger&) = delete;
  Messenger& operator=(const Messenger&) = delete;

  std::shared_ptr<MessageChannel> CreateChannel(const std::vector<std::string>& agents);
  std::shared_ptr<MessageChannel> GetChannel(const std::string& id) const;
  Message Send(const std::string& from, const std::string& to, const MessageType& type, const std::string& content,
               std::optional<util::Json> data = std::nullopt);
  Message Broadcast(const std::string& from, const MessageType& type, const std::string& content,
                    std::optional<util::Json> data = std::nullopt);
  // "canal não encontrado: %s".
  util::Result<Message> SendToChannel(const std::string& channelID, const std::string& from, const MessageType& type,
                                      const std::string& content, std::optional<util::Json> data = std::nullopt);
  void Subscribe(const std::string& agentID, MessageHandler handler);
  void Unsubscribe(const std::string& agentID);
  // The broadcasts, then the messages of the agent's channels that others sent; copies.
  std::vector<Message> GetMessages(const std::string& agentID) const;
  std::vector<Message> GetUnreadMessages(const std::string& agentID) const;
  void MarkRead(const std::string& messageID);
  // Sends a "request" with data["request_id"] = "req-%d" and waits up to `timeout` for a
  // "response" or "answer" carrying that id; "timeout aguardando resposta" otherwise. Only the
  // handler the request added is removed afterwards. `data`, when given, gets the request id.
  util::Result<Message> Request(const std::string& from, const std::string& to, const std::string& content,
                                util::Json* data, util::Duration timeout);
  Message Respond(const std::string& from, const std::string& to, const std::string& requestID,
                  const std::string& content, std::optional<util::Json> data = std::nullopt);
  Message ShareInsight(const std::string& from, const std::string& content,
                       std::optional<util::Json> data = std::nullopt);
  Message NotifyFileChange(const std::string& from, const std::string& filePath, const std::string& changeType);
  Message NotifyProgress(const std::string& from, int progress, const std::string& content);
  Message Handoff(const std::string& from, const std::string& to, std::optional<util::Json> data = std::nullopt);
  // The last n messages, oldest first (all when n < 1 or n exceeds them); "canal não encontrado: %s".
  util::Result<std::vector<Message>> GetChannelHistory(const std::string& channelID, int n) const;
  util::Status ClearChannel(const std::string& channelID);
  // "channels", "handlers", "total_messages", "broadcasts".
  std::map<std::string, int64_t> Stats() const;

 private:
  struct Handler {
    uint64_t id = 0;
    std::shared_ptr<MessageHandler> fn;
  };
  Message make(const std::string& from, const std::string& to, const MessageType& type, const std::string& content,
               std::optional<util::Json> data) const;
  uint64_t subscribe(const std::string& agentID, MessageHandler handler);
  void unsubscribeOne(const std::string& agentID, uint64_t handlerID);
  static void deliver(const std::vector<std::shared_ptr<MessageHandler>>& handlers, const Message& m);

  mutable std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<MessageChannel>> channels;
  std::map<std::string, std::vector<Message>> broadcasts;
  std::map<std::string, std::vector<Handler>> handlers;
  uint64_t lastHandler = 0;
};

}  // namespace solvaren::subagents
