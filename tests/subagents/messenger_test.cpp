// Messages between agents: direct messages, broadcasts, channels, requests with a time-out.
#include <gtest/gtest.h>

#include <mutex>

#include "subagents/manager.h"
#include "subagents/messenger.h"
#include "util/channel.h"

namespace solvaren::subagents {
namespace {

// Collects what one agent's handler receives.
struct Inbox {
  util::ChannelPtr<Message> got = util::Channel<Message>::make(64);
  MessageHandler handler() {
    return [got = got](const Message& m) { got->trySend(m); };
  }
  // The next message, waiting as long as a loaded machine may need.
  std::optional<Message> next() { return got->recvFor(util::Context::background(), std::chrono::seconds(30)); }
};

TEST(Messenger, DirectBroadcastAndChannelDelivery) {
  Messenger bus;
  Inbox a, b, c;
  bus.Subscribe("a", a.handler());
  bus.Subscribe("b", b.handler());
  bus.Subscribe("c", c.handler());

  Message direct = bus.Send("a", "b", "note", "hi b");
  auto atB = b.next();
  ASSERT_TRUE(atB);
  EXPECT_EQ(atB->ID, direct.ID);
  EXPECT_TRUE(direct.ID.starts_with("msg-"));

  Message loose = bus.Send("a", "nobody", "note", "lost");
  EXPECT_EQ(loose.To, "nobody");
  EXPECT_TRUE(bus.GetMessages("nobody").empty());

  Message all = bus.ShareInsight("a", "found it");
  for (Inbox* in : {&a, &b, &c}) {
    auto m = in->next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Type, "insight");
  }

  auto ch = bus.CreateChannel({"a", "b"});
  ASSERT_TRUE(ch->ID.starts_with("ch-"));
  auto sent = bus.SendToChannel(ch->ID, "a", "note", "to the channel");
  ASSERT_TRUE(sent);
  auto toB = b.next();
  ASSERT_TRUE(toB);
  EXPECT_EQ(toB->Content, "to the channel");

  // b sees the broadcast and a's channel message; a sees the broadcast only (its own channel
  // message is not shown to it); c, in no channel, only the broadcast.
  EXPECT_EQ(bus.GetMessages("b").size(), 2u);
  EXPECT_EQ(bus.GetMessages("a").size(), 1u);
  EXPECT_EQ(bus.GetMessages("c").size(), 1u);
  bus.MarkRead(all.ID);
  EXPECT_EQ(bus.GetUnreadMessages("c").size(), 0u);
  EXPECT_EQ(bus.GetUnreadMessages("b").size(), 1u);

  auto stats = bus.Stats();
  EXPECT_EQ(stats.at("channels"), 1);
  EXPECT_EQ(stats.at("handlers"), 3);
  EXPECT_EQ(stats.at("total_messages"), 2);
  EXPECT_EQ(stats.at("broadcasts"), 1);
  // The sender's own handler got no channel message: its next message never comes... so check
  // only that nothing but the broadcast arrived.
  EXPECT_FALSE(a.got->tryRecv().has_value());
}

TEST(Messenger, ChannelHistoryAndBadChannels) {
  Messenger bus;
  EXPECT_EQ(bus.Stats(), (std::map<std::string, int64_t>{{"broadcasts", 0}, {"channels", 0}, {"handlers", 0},
                                                          {"total_messages", 0}}));
  auto ch = bus.CreateChannel({"a", "b"});
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(bus.SendToChannel(ch->ID, "a", "n", std::to_string(i)));
  auto two = bus.GetChannelHistory(ch->ID, 2);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].Content, "4");
  EXPECT_EQ((*two)[1].Content, "5");
  EXPECT_EQ(bus.GetChannelHistory(ch->ID, 0)->size(), 5u);
  ASSERT_TRUE(bus.ClearChannel(ch->ID));
  EXPECT_EQ(bus.GetChannelHistory(ch->ID, 0)->size(), 0u);
  EXPECT_EQ(bus.Stats().at("channels"), 1);

  for (auto err : {bus.SendToChannel("x", "a", "n", "c").error(), bus.GetChannelHistory("x", 1).error(),
                   bus.ClearChannel("x").error()})
    EXPECT_EQ(err.message, "canal não encontrado: x");
}

TEST(Messenger, TwoAgentsTalkThroughRequests) {
  auto bus = std::make_shared<Messenger>();
  // b answers every request it receives; it also asks a something of its own first.
  // The handler reaches the bus weakly: the bus owns its handlers, so a strong hold would keep
  // both alive after the test.
  bus->Subscribe("b", [weak = std::weak_ptr<Messenger>(bus)](const Message& m) {
    auto bus = weak.lock();
    if (!bus || m.Type != "request") return;
    const std::string id = m.Data->at("request_id").get<std::string>();
    bus->Send("b", m.From, "response", "wrong id", util::Json{{"request_id", "req-0"}});
    bus->Send("b", m.From, "response", "not a text", util::Json{{"request_id", 7}});
    bus->Respond("b", m.From, id, "pong");
    bus->Respond("b", m.From, id, "pong");  // the second is dropped without blocking
  });
  Inbox before;
  bus->Subscribe("a", before.handler());
  util::Json data = util::Json::object();
  auto reply = bus->Request("a", "b", "ping", &data, std::chrono::seconds(30));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Content, "pong");
  EXPECT_TRUE(data.at("request_id").get<std::string>().starts_with("req-"));

  // An unanswered request times out; the agent's earlier handler stays and still hears.
  auto none = bus->Request("a", "silent", "anyone?", nullptr, std::chrono::milliseconds(50));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "timeout aguardando resposta");
  while (before.got->tryRecv()) {
  }
  bus->Send("c", "a", "note", "later");
  auto later = before.next();
  ASSERT_TRUE(later);
  while (later && later->Content != "later") later = before.next();
  ASSERT_TRUE(later);
  EXPECT_EQ(bus->Stats().at("handlers"), 2);
}

TEST(Messenger, AnswerTypeEndsARequestAndConvenienceTypes) {
  auto bus = std::make_shared<Messenger>();
  bus->Subscribe("b", [weak = std::weak_ptr<Messenger>(bus)](const Message& m) {
    auto bus = weak.lock();
    if (!bus || m.Type != "request") return;
    bus->Send("b", m.From, "answer", "ok", util::Json{{"request_id", m.Data->at("request_id")}});
  });
  auto reply = bus->Request("a", "b", "q", nullptr, std::chrono::seconds(30));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Type, "answer");
  EXPECT_EQ(bus->Stats().at("handlers"), 1) << "the request's own handler is gone";

  Message f = bus->NotifyFileChange("a", "/p/x.cpp", "modified");
  EXPECT_EQ(f.Content, "/p/x.cpp");
  EXPECT_EQ(*f.Data, (util::Json{{"change_type", "modified"}, {"file_path", "/p/x.cpp"}}));
  EXPECT_EQ(*bus->NotifyProgress("a", 40, "half").Data, (util::Json{{"progress", 40}}));
  EXPECT_EQ(bus->Handoff("a", "b").Content, "Handoff de contexto");
}

TEST(Messenger, ManagerSendsThroughItsOwnMessenger) {
  auto m = NewManager("", std::nullopt, nullptr, nullptr, nullptr);
  Inbox in;
  m->Messenger()->Subscribe("child", in.handler());
  m->SendMessage("parent", "child", "note", "hello");
  auto got = in.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Content, "hello");
  EXPECT_FALSE(got->Data.has_value());
}

}  // namespace
}  // namespace solvaren::subagents
