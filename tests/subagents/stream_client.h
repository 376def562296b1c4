// A model client that answers ChatStream from a script, for the text-protocol loop: each request
// takes the next answer (text and tokens, or a failure), streams it as "content" events and a
// "done" event with the token counts, and records the conversation it was sent. A "hang" answer
// streams its text and then waits until the request's context ends. Other operations fail.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "llm/client.h"

namespace solvaren::subagents::testing {

class StreamClient : public llm::Client {
 public:
  struct Answer {
    std::string text;
    int tokensIn = 10;
    int tokensOut = 5;
    std::optional<std::string> failure;  // ChatStream itself fails
    bool hang = false;
  };

  void push(std::string text, int tokensIn = 10, int tokensOut = 5) {
    std::lock_guard lk(mu);
    answers.push_back(Answer{std::move(text), tokensIn, tokensOut, std::nullopt, false});
  }
  void pushFailure(std::string message) {
    std::lock_guard lk(mu);
    answers.push_back(Answer{"", 0, 0, std::move(message), false});
  }
  void pushHang(std::string text) {
    std::lock_guard lk(mu);
    answers.push_back(Answer{std::move(text), 0, 0, std::nullopt, true});
  }
  // Runs at each request, with its index from 0, before it is answered.
  void onCall(std::function<void(size_t)> fn) {
    std::lock_guard lk(mu);
    hook = std::move(fn);
  }
  std::vector<std::vector<types::Message>> requests() const {
    std::lock_guard lk(mu);
    return sent;
  }

  util::Result<util::ChannelPtr<llm::StreamEvent>> ChatStream(const util::Context& ctx,
                                                              const std::vector<types::Message>& messages) override {
    Answer a;
    std::function<void(size_t)> h;
    size_t index;
    {
      std::lock_guard lk(mu);
      index = sent.size();
      sent.push_back(messages);
      h = hook;
    }
    if (h) h(index);
    {
      std::lock_guard lk(mu);
      if (answers.empty()) return util::fail("stream client: no more answers");
      a = std::move(answers.front());
      answers.pop_front();
    }
    if (a.failure) return util::fail(*a.failure);
    auto ch = util::Channel<llm::StreamEvent>::make(4);
    llm::StreamEvent content;
    content.Type = "content";
    content.Content = a.text;
    ch->trySend(content);
    if (a.hang) {
      ctx.onDone([ch, ctx] {
        llm::StreamEvent e;
        e.Type = "error";
        e.Error = ctx.err();
        ch->trySend(e);
        ch->close();
      });
      return ch;
    }
    llm::StreamEvent done;
    done.Type = "done";
    done.TokensIn = a.tokensIn;
    done.TokensOut = a.tokensOut;
    ch->trySend(done);
    ch->close();
    return ch;
  }

  util::Result<llm::Response> Chat(const util::Context&, const std::vector<types::Message>&) override {
    return util::fail("stream client: Chat is not scripted");
  }
  util::Result<llm::ToolResponse> ChatWithTools(const util::Context&, const std::vector<types::Message>&,
                                                const llm::ToolSet&,
                                                const std::shared_ptr<util::Channel<std::string>>&,
                                                llm::ChatOptions) override {
    return util::fail("stream client: ChatWithTools is not scripted");
  }
  util::Result<int> CountTokens(std::string_view) override { return 0; }
  util::Result<std::string> Summarize(const util::Context&, std::string_view) override {
    return util::fail("stream client: Summarize is not scripted");
  }

 private:
  mutable std::mutex mu;
  std::deque<Answer> answers;
  std::vector<std::vector<types::Message>> sent;
  std::function<void(size_t)> hook;
};

}  // namespace solvaren::subagents::testing
