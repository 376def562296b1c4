// The plain streamed chat: no tools, the answer's visible text one character at a time.
#include "console/console.h"
#include "llm/client.h"
#include "memory/memory.h"
#include "util/utf8.h"
#include "workspace/workspace.h"

namespace solvaren::console {

namespace {

constexpr std::string_view kOpen = "<tool_call>";
constexpr std::string_view kClose = "</tool_call>";

}  // namespace

util::Result<std::unique_ptr<PlainStream>> Stream(const std::shared_ptr<rationalizer::Rationalizer>& engine,
                                                  const util::Context& ctx, const std::string& text) {
  auto& sv = engine->services();
  auto client = sv.client();
  if (!client) return util::fail("LLM client not initialized");
  auto& session = engine->session();
  if (session.empty()) {
    engine->loadProjectConfig();
    types::Message sys;
    sys.Role = "system";
    sys.Content = engine->buildSystemPrompt();
    if (auto ws = sv.workspace()) sys.Content += ws->GetContext();
    sys.Timestamp = session.now();
    session.append(std::move(sys));
  }
  types::Message user;
  user.Role = "user";
  user.Content = text;
  user.Timestamp = session.now();
  session.append(std::move(user));

  auto h = std::make_unique<PlainStream>();
  h->out = util::Channel<std::string>::make(100);
  auto msgs = session.snapshot();
  h->task = std::jthread([engine, ctx, client, msgs = std::move(msgs), out = h->out] {
    struct Closer {
      util::ChannelPtr<std::string> ch;
      ~Closer() { ch->close(); }
    } closer{out};
    if (ctx.done()) return;
    auto events = client->ChatStream(ctx, msgs);
    if (!events) return;
    std::string answer, held;
    bool inBlock = false;
    // Characters leave one at a time; a held beginning of "<tool_call>" leaves with the
    // character that shows it is not one.
    auto feed = [&](std::string_view ch) -> bool {
      held.append(ch);
      if (inBlock) {
        if (held.size() >= kClose.size() && held.ends_with(kClose)) inBlock = false, held.clear();
        return true;
      }
      if (held.size() > 10 && held.ends_with(kOpen)) {
        inBlock = true;
        held.clear();
        return true;
      }
      if (held.size() < 12 && kOpen.starts_with(held)) return true;
      bool sent = out->send(ctx, held);
      held.clear();
      return sent;
    };
    bool stopped = false;
    while (auto ev = (*events)->recv(ctx)) {
      if (ev->Type == "content" || ev->Type.empty()) {
        answer += ev->Content;
        std::string_view c = ev->Content;
        for (size_t i = 0; i < c.size() && !stopped;) {
          size_t len = 1;
          util::decodeRune(c, i, len);
          if (!feed(c.substr(i, len))) stopped = true;
          i += len;
        }
      } else if (ev->Type == "done" || ev->Type == "error") {
        break;
      }
      if (stopped || ctx.done()) return;
    }
    if (ctx.done()) return;
    if (!held.empty() && !inBlock && !out->send(ctx, held)) return;
    if (answer.empty()) return;
    types::Message a;
    a.Role = "assistant";
    a.Content = answer;
    a.Timestamp = engine->session().now();
    engine->session().append(std::move(a));
    if (auto mem = engine->services().memory()) {
      types::ContextEntry e;
      e.Layer = "hot";
      e.Content = answer;
      // The answer is in the hot layer whatever happens; a digest that cannot be written waits in
      // memory for the next change, and the session's end says when the memory cannot be written.
      util::ignoreResult(mem->Add(std::move(e)), "kept in memory; the session's end says what was not written");
    }
  });
  return h;
}

}  // namespace solvaren::console
