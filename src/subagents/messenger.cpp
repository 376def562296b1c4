/*
 * Passes messages between agents inside one process and keeps a history of broadcasts and channel
 * messages. A sending call builds the message, stores it if its kind is kept, copies the matching
 * handler pointers under the lock, and starts background deliveries once the lock is released.
 * Request builds a blocking call on top of this: it subscribes a temporary handler for the asker,
 * sends, and waits on a one-place box for a reply with its request id, which Respond attaches.
 * Where both locks are held, the messenger's is taken before the channel's.
 */
#include "subagents/messenger.h"

#include <fmt/format.h>

#include "subagents/subagent.h"
#include "util/background.h"
#include "util/channel.h"

namespace solvaren::subagents {

namespace {

constexpr const char* kAll = "all";

util::Error channelNotFound(const std::string& id) { return util::Error(fmt::format("canal não encontrado: {}", id)); }

// Data that is absent or not a JSON object is replaced by an empty object, so a bare string or
// array is lost here. A "request_id" already present is overwritten.
util::Json withRequestID(std::optional<util::Json> data, const std::string& requestID) {
  util::Json d = data && data->is_object() ? std::move(*data) : util::Json::object();
  d["request_id"] = requestID;
  return d;
}

}  // namespace

std::vector<Message> MessageChannel::Messages() const {
  std::shared_lock lk(mu);
  return messages;
}

// Reads no shared table, so callers run it before taking a lock.
Message Messenger::make(const std::string& from, const std::string& to, const MessageType& type,
                        const std::string& content, std::optional<util::Json> data) const {
  Message m;
  m.ID = fmt::format("msg-{}", util::uniqueUnixNanos());
  m.From = from;
  m.To = to;
  m.Type = type;
  m.Content = content;
  m.Data = std::move(data);
  m.Timestamp = now();
  return m;
}

// Each task captures the shared pointer and its own copy of m. A handler removed after its pointer
// was gathered therefore still runs, and the caller's vector and message may be gone by then.
void Messenger::deliver(const std::vector<std::shared_ptr<MessageHandler>>& hs, const Message& m) {
  for (const auto& h : hs)
    util::goBackground([h, m] { (*h)(m); });
}

std::shared_ptr<MessageChannel> Messenger::CreateChannel(const std::vector<std::string>& agents) {
  auto ch = std::make_shared<MessageChannel>();
  ch->ID = fmt::format("ch-{}", util::uniqueUnixNanos());
  ch->Agents = agents;
  ch->CreatedAt = now();
  // The channel is filled in before it enters the table, so nobody else can see it half built. Its
  // member list is later read without the channel's lock, which holds only while Agents stays
  // unchanged from here on.
  std::unique_lock lk(mu);
  channels[ch->ID] = ch;
  return ch;
}

std::shared_ptr<MessageChannel> Messenger::GetChannel(const std::string& id) const {
  std::shared_lock lk(mu);
  auto it = channels.find(id);
  return it == channels.end() ? nullptr : it->second;
}

// A recipient without handlers is no error: nothing is delivered or kept, and the caller still
// gets the message back.
Message Messenger::Send(const std::string& from, const std::string& to, const MessageType& type,
                        const std::string& content, std::optional<util::Json> data) {
  Message m = make(from, to, type, content, std::move(data));
  std::vector<std::shared_ptr<MessageHandler>> hs;
  {
    std::shared_lock lk(mu);
    if (auto it = handlers.find(to); it != handlers.end())
      for (const auto& h : it->second) hs.push_back(h.fn);
  }
  deliver(hs, m);
  return m;
}

Message Messenger::Broadcast(const std::string& from, const MessageType& type, const std::string& content,
                             std::optional<util::Json> data) {
  Message m = make(from, "", type, content, std::move(data));
  {
    // Stored before the handlers are gathered, so a handler that calls GetMessages finds the
    // broadcast it was called for. An agent subscribing between the two locks gets the delivery as
    // well.
    std::unique_lock lk(mu);
    broadcasts[kAll].push_back(m);
  }
  std::vector<std::shared_ptr<MessageHandler>> hs;
  {
    std::shared_lock lk(mu);
    for (const auto& [agent, list] : handlers)
      for (const auto& h : list) hs.push_back(h.fn);
  }
  deliver(hs, m);
  return m;
}

util::Result<Message> Messenger::SendToChannel(const std::string& channelID, const std::string& from,
                                               const MessageType& type, const std::string& content,
                                               std::optional<util::Json> data) {
  std::shared_ptr<MessageChannel> ch = GetChannel(channelID);
  if (!ch) return util::fail(channelNotFound(channelID));
  Message m = make(from, "", type, content, std::move(data));
  {
    // GetChannel has already released `mu`, and this lock ends before `mu` is taken again below.
    // Taking `mu` while holding the channel's lock would reverse the order GetMessages uses and
    // could deadlock.
    std::unique_lock lk(ch->mu);
    ch->messages.push_back(m);
  }
  std::vector<std::shared_ptr<MessageHandler>> hs;
  {
    std::shared_lock lk(mu);
    for (const auto& member : ch->Agents) {
      // Only the sender's own id is passed over; an id listed twice in Agents gets the message
      // twice.
      if (member == from) continue;
      if (auto it = handlers.find(member); it != handlers.end())
        for (const auto& h : it->second) hs.push_back(h.fn);
    }
  }
  deliver(hs, m);
  return m;
}

uint64_t Messenger::subscribe(const std::string& agentID, MessageHandler handler) {
  std::unique_lock lk(mu);
  // Ids start at 1 and come from one counter for all agents, so a handler keeps a distinct id even
  // when its agent has several.
  const uint64_t id = ++lastHandler;
  handlers[agentID].push_back(Handler{id, std::make_shared<MessageHandler>(std::move(handler))});
  return id;
}

void Messenger::Subscribe(const std::string& agentID, MessageHandler handler) {
  subscribe(agentID, std::move(handler));  // the id is for unsubscribing one handler, which nobody does here
}

// Drops the agent's whole handler list, including the temporary one of a Request it is still
// waiting in; unless a reply is already on its way, that request then runs into its time-out.
void Messenger::Unsubscribe(const std::string& agentID) {
  std::unique_lock lk(mu);
  handlers.erase(agentID);
}

void Messenger::unsubscribeOne(const std::string& agentID, uint64_t handlerID) {
  std::unique_lock lk(mu);
  auto it = handlers.find(agentID);
  // Unsubscribe may have removed the agent's list first, and then there is nothing left to do.
  if (it == handlers.end()) return;
  std::erase_if(it->second, [&](const Handler& h) { return h.id == handlerID; });
  // An empty list is erased because Stats counts the agents in this table.
  if (it->second.empty()) handlers.erase(it);
}

// The result is grouped, not sorted by time: broadcasts in the order they were stored, then one
// channel after another in the order of their ids. The agent's own broadcasts are included, its
// own channel messages are not.
std::vector<Message> Messenger::GetMessages(const std::string& agentID) const {
  std::shared_lock lk(mu);
  std::vector<Message> out;
  if (auto it = broadcasts.find(kAll); it != broadcasts.end()) out = it->second;
  for (const auto& [id, ch] : channels) {
    if (std::find(ch->Agents.begin(), ch->Agents.end(), agentID) == ch->Agents.end()) continue;
    std::shared_lock clk(ch->mu);
    for (const auto& m : ch->messages)
      if (m.From != agentID) out.push_back(m);
  }
  return out;
}

// Filters the copies GetMessages returns, so reading leaves the stored flags as they are; MarkRead
// changes them.
std::vector<Message> Messenger::GetUnreadMessages(const std::string& agentID) const {
  std::vector<Message> out;
  for (auto& m : GetMessages(agentID))
    if (!m.Read) out.push_back(std::move(m));
  return out;
}

// The flag sits on the one stored message, so marking it hides it from GetUnreadMessages for each
// agent that could see it. An unknown id, or that of a direct message, which is not kept, changes
// nothing.
void Messenger::MarkRead(const std::string& messageID) {
  std::unique_lock lk(mu);
  if (auto it = broadcasts.find(kAll); it != broadcasts.end()) {
    for (auto& m : it->second) {
      if (m.ID == messageID) {
        m.Read = true;
        return;
      }
    }
  }
  for (auto& [id, ch] : channels) {
    std::unique_lock clk(ch->mu);
    for (auto& m : ch->messages) {
      if (m.ID == messageID) {
        m.Read = true;
        return;
      }
    }
  }
}

util::Result<Message> Messenger::Request(const std::string& from, const std::string& to, const std::string& content,
                                         util::Json* data, util::Duration timeout) {
  const std::string requestID = fmt::format("req-{}", util::uniqueUnixNanos());
  auto box = util::Channel<Message>::make(1);
  // Subscribed before the request is sent, since a fast reply would otherwise find no handler. The
  // handler sits under the asker's id, so a direct reply must be addressed to `from`. It holds its
  // own copy of `box`, so a reply arriving after the time-out still has somewhere to go.
  const uint64_t handlerID = subscribe(from, [box, requestID](const Message& m) {
    if (m.Type != "response" && m.Type != "answer") return;
    if (!m.Data || !m.Data->is_object()) return;
    auto it = m.Data->find("request_id");
    if (it == m.Data->end() || !it->is_string() || it->get<std::string>() != requestID) return;
    util::ignoreResult(box->trySend(m), "the box holds the first reply; a second one is dropped");
  });
  util::Json sent = withRequestID(data ? std::optional<util::Json>(*data) : std::nullopt, requestID);
  if (data) *data = sent;
  Send(from, to, "request", content, std::move(sent));
  std::optional<Message> reply = box->recvFor(util::Context::background(), timeout);
  // Removed before the outcome is looked at, so a time-out leaves no handler behind either.
  unsubscribeOne(from, handlerID);
  if (!reply) return util::fail("timeout aguardando resposta");
  return *reply;
}

// `to` has to be the asker's id and `requestID` the "request_id" found in the request's data;
// otherwise the waiting Request does not see the reply.
Message Messenger::Respond(const std::string& from, const std::string& to, const std::string& requestID,
                           const std::string& content, std::optional<util::Json> data) {
  return Send(from, to, "response", content, withRequestID(std::move(data), requestID));
}

Message Messenger::ShareInsight(const std::string& from, const std::string& content, std::optional<util::Json> data) {
  return Broadcast(from, "insight", content, std::move(data));
}

Message Messenger::NotifyFileChange(const std::string& from, const std::string& filePath,
                                    const std::string& changeType) {
  util::Json d = util::Json::object();
  d["change_type"] = changeType;
  d["file_path"] = filePath;
  return Broadcast(from, "file_change", filePath, std::move(d));
}

Message Messenger::NotifyProgress(const std::string& from, int progress, const std::string& content) {
  util::Json d = util::Json::object();
  d["progress"] = progress;
  return Broadcast(from, "progress", content, std::move(d));
}

Message Messenger::Handoff(const std::string& from, const std::string& to, std::optional<util::Json> data) {
  return Send(from, to, "handoff", "Handoff de contexto", std::move(data));
}

util::Result<std::vector<Message>> Messenger::GetChannelHistory(const std::string& channelID, int n) const {
  std::shared_ptr<MessageChannel> ch = GetChannel(channelID);
  if (!ch) return util::fail(channelNotFound(channelID));
  std::shared_lock lk(ch->mu);
  const size_t total = ch->messages.size();
  // With 5 stored messages, n = 2 takes 2 and the copy starts at index 3; n = 0 or n = 9 takes all
  // 5.
  const size_t take = (n < 1 || static_cast<size_t>(n) > total) ? total : static_cast<size_t>(n);
  return std::vector<Message>(ch->messages.end() - static_cast<std::ptrdiff_t>(take), ch->messages.end());
}

// Empties the history only: the channel keeps its id, members and place in the table, and copies
// handed out earlier are unaffected.
util::Status Messenger::ClearChannel(const std::string& channelID) {
  std::unique_lock lk(mu);
  auto it = channels.find(channelID);
  if (it == channels.end()) return util::fail(channelNotFound(channelID));
  std::unique_lock clk(it->second->mu);
  it->second->messages.clear();
  return util::ok();
}

// "handlers" is the number of agents with a handler, not of handlers. Direct messages are not kept
// and so not counted: 5 broadcasts and two channels holding 3 and 4 messages give a total of 12.
std::map<std::string, int64_t> Messenger::Stats() const {
  std::shared_lock lk(mu);
  int64_t bc = 0;
  if (auto it = broadcasts.find(kAll); it != broadcasts.end()) bc = static_cast<int64_t>(it->second.size());
  int64_t total = bc;
  for (const auto& [id, ch] : channels) {
    std::shared_lock clk(ch->mu);
    total += static_cast<int64_t>(ch->messages.size());
  }
  return {{"channels", static_cast<int64_t>(channels.size())},
          {"handlers", static_cast<int64_t>(handlers.size())},
          {"total_messages", total},
          {"broadcasts", bc}};
}

}  // namespace solvaren::subagents
