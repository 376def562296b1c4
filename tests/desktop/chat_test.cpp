/*
 * Drives the chat service through a scripted engine and checks what the window receives, what the
 * transcript records and what the engine was asked to do. SendMessage returns at once and a worker
 * streams the answer, so most tests wait for an event, then for the App to be idle, and only then
 * read shared state. A normal answer gives tokens, stream_end and files_changed; a failed start
 * gives a single error event. Messages may also be commands, which are recognised before the
 * engine is called. The later tests cover shut-down with a worker that is streaming, waiting for
 * approval or stuck.
 */
#include <gtest/gtest.h>

#include "chat_fixture.h"
#include "desktop/chat.h"
#include "desktop/transcripts.h"
#include "platform/window/call_pool.h"
#include "util/log.h"

namespace solvaren::desktop {
namespace {

using solvaren::testing::ChatRig;
using util::Json;

// Turns each text into one script step, so the engine sends one token event per argument.
Json tokens(std::initializer_list<const char*> texts) {
  Json steps = Json::array();
  for (const char* t : texts) steps.push_back({{"token", t}});
  return steps;
}

// A reply in the list applies to the message its "match" names, and the default serves messages
// without one. A null default is left out of the script altogether.
Json script(Json replies, Json def = nullptr) {
  Json s{{"replies", std::move(replies)}};
  if (!def.is_null()) s["default"] = std::move(def);
  return s;
}

// Drops the payloads, so a test can compare the whole sequence of events and catch an extra or
// misplaced one.
std::vector<std::string> names(const std::vector<solvaren::testing::Event>& evs) {
  std::vector<std::string> out;
  for (auto& e : evs) out.push_back(e.first);
  return out;
}

TEST(Chat, AMessageStreamsTokensInOrderThenEndsAndIsRecorded) {
  ChatRig rig(script(Json::array(), {{"steps", tokens({"Olá", ", ", "**mundo**", " <b>x</b>"})}}));
  rig.start();
  util::LogCapture log;
  ASSERT_TRUE(rig.chat().SendMessage("hi"));
  // files_changed is the last event of a normal answer. Waiting for it, and then for idle, makes
  // sure the events and both transcript entries are complete before they are read.
  ASSERT_TRUE(rig.log->waitFor("files_changed"));
  ASSERT_TRUE(rig.waitIdle());

  auto evs = rig.log->all();
  // Four script steps give four token events: tokens are passed on one by one and not merged.
  // stream_end comes before files_changed, and both have null payloads.
  EXPECT_EQ(names(evs), (std::vector<std::string>{"token", "token", "token", "token", "stream_end", "files_changed"}));
  EXPECT_EQ(evs[0].second, "Olá");
  EXPECT_EQ(evs[3].second, " <b>x</b>");
  EXPECT_TRUE(evs[4].second.is_null());
  EXPECT_TRUE(evs[5].second.is_null());

  auto t = rig.transcript().GetTranscript();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].Role, "user");
  EXPECT_EQ(t[0].Content, "hi");
  EXPECT_EQ(t[1].Role, "assistant");
  // The entry is the four tokens joined without separators, with Markdown and HTML left as they
  // came.
  EXPECT_EQ(t[1].Content, "Olá, **mundo** <b>x</b>");
  EXPECT_GT(t[1].Timestamp, 1700000000);
  EXPECT_EQ(rig.records("stream").at(0)["text"], "hi");
  // The log line gives the length of the message, 2 for "hi", and the selected model.
  EXPECT_TRUE(log.contains("[desktop] doStream: text_len=2 model=\"kordexis\"\n")) << log.text();
}

TEST(Chat, ASecondMessageWhileStreamingIsDropped) {
  // The 150 ms pause between the two tokens keeps the stream open long enough for the second
  // message to arrive in the middle of it.
  ChatRig rig(script(Json::array(), {{"steps", Json::array({{{"token", "a"}}, {{"sleep_ms", 150}}, {{"token", "b"}}})}}));
  rig.start();
  ASSERT_TRUE(rig.chat().SendMessage("first"));
  // Without this wait the second message could be sent before the first answer is known to be
  // streaming.
  ASSERT_TRUE(rig.log->waitFor("token"));
  // A dropped message still returns success. The drop shows only in what follows: two transcript
  // entries, one engine stream and one stream_end.
  ASSERT_TRUE(rig.chat().SendMessage("second"));
  ASSERT_TRUE(rig.log->waitFor("files_changed"));
  ASSERT_TRUE(rig.waitIdle());
  auto t = rig.transcript().GetTranscript();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].Content, "first");
  EXPECT_EQ(t[1].Content, "ab");
  EXPECT_EQ(rig.records("stream").size(), 1u);
  EXPECT_EQ(rig.log->named("stream_end").size(), 1u);

  // Idle again: the next message is taken.
  ASSERT_TRUE(rig.chat().SendMessage("third"));
  // The log is not cleared between messages and waitFor() counts from the start, so the second
  // answer needs a count of 2.
  ASSERT_TRUE(rig.log->waitFor("files_changed", 2));
  EXPECT_EQ(rig.records("stream").size(), 2u);
}

TEST(Chat, StrategyCommandSetsThePendingSkill) {
  struct Case {
    std::string message;
    std::string framework;  // empty: no skill
    std::string sent;
  };
  // Command and framework are matched without regard to case, and runs of spaces and newlines in
  // the prompt shrink to one space. An unknown word such as "growth" selects "auto" and stays in
  // the prompt. With nothing after the framework name, with a leading space, or with a longer
  // command word, the message is sent as typed.
  const std::vector<Case> cases{
      {"/STRATEGY PoRtEr  market   entry\n now", "porter_five_forces", "market entry now"},
      {"/strategy jtbd why buy", "jobs_to_be_done", "why buy"},
      {"/strategy growth plan for 2027", "auto", "growth plan for 2027"},
      {"/strategy", "", "/strategy"},
      {"/strategy porter", "", "/strategy porter"},
      {" /strategy swot x", "", " /strategy swot x"},
      {"/strategyx swot x", "", "/strategyx swot x"},
  };
  for (const auto& c : cases) {
    // A fresh rig for each case keeps records and transcript entries of earlier cases out of the
    // checks, which rely on the first entry.
    ChatRig rig(script(Json::array(), {{"steps", tokens({"ok"})}}));
    rig.start();
    ASSERT_TRUE(rig.chat().SendMessage(c.message));
    ASSERT_TRUE(rig.log->waitFor("stream_end")) << c.message;
    ASSERT_TRUE(rig.waitIdle());
    auto skills = rig.records("pending_skill");
    if (c.framework.empty()) {
      EXPECT_TRUE(skills.empty()) << c.message;
    } else {
      ASSERT_EQ(skills.size(), 1u) << c.message;
      // The skill carries the cleaned prompt, which is also the text the engine is asked to
      // stream. The command word itself reaches neither.
      EXPECT_EQ(skills[0]["skill"], (Json{{"name", "strategy"}, {"framework", c.framework}, {"prompt", c.sent}}))
          << c.message;
    }
    EXPECT_EQ(rig.records("stream").at(0)["text"], c.sent) << c.message;
    EXPECT_EQ(rig.transcript().GetTranscript().at(0).Content, c.message) << "the transcript keeps the message as typed";
  }
}

TEST(Chat, EveryAliasMapsToItsFramework) {
  const std::vector<std::pair<std::string, std::string>> table{
      {"swot", "swot"}, {"porter", "porter_five_forces"}, {"porter_five_forces", "porter_five_forces"},
      {"pestle", "pestle"}, {"five_whys", "five_whys"}, {"issue_tree", "issue_tree"},
      {"problem_statement", "problem_statement"}, {"blue_ocean", "blue_ocean"}, {"lean_canvas", "lean_canvas"},
      {"okr", "okr_strategy"}, {"okr_strategy", "okr_strategy"}, {"flywheel", "flywheel"},
      {"jtbd", "jobs_to_be_done"}, {"jobs_to_be_done", "jobs_to_be_done"}, {"tam_sam_som", "tam_sam_som"},
      {"moat", "moat_analysis"}, {"moat_analysis", "moat_analysis"}, {"value_prop", "value_proposition_canvas"},
      {"value_proposition_canvas", "value_proposition_canvas"}, {"pmf", "product_market_fit"},
      {"product_market_fit", "product_market_fit"}, {"decision_matrix", "decision_matrix"},
      {"cost_of_delay", "cost_of_delay"}, {"second_order", "second_order_thinking"},
      {"second_order_thinking", "second_order_thinking"}, {"pyramid", "pyramid_principle"},
      {"pyramid_principle", "pyramid_principle"}};
  for (const auto& [alias, framework] : table) {
    // Calls the parser directly, without an App. The word "go" is needed, because a framework name
    // with no prompt after it is not taken as a command.
    auto c = parseSkillCommand("/strategy " + alias + " go");
    ASSERT_TRUE(c) << alias;
    EXPECT_EQ(c->skill["framework"], framework) << alias;
    EXPECT_EQ(c->prompt, "go");
  }
  // Aliases match as whole words: "okrs" begins with "okr" but is treated as an unknown word and
  // gives "auto".
  EXPECT_EQ(parseSkillCommand("/strategy okrs go")->skill["framework"], "auto");
}

TEST(Chat, PhaseCommandsOnlyForTheDevRole) {
  struct Case {
    std::string role, text;
    int phase;                 // -1: an ordinary message
    std::string confirmation;
  };
  // For the exact role "dev" the text is trimmed and its case ignored, so "  /PLAN \n" selects
  // phase 1. Extra words, as in "/plan now", or another role make it an ordinary message that goes
  // to the engine.
  for (const auto& c : std::vector<Case>{{"dev", "  /PLAN \n", 1, "Plan mode activated."},
                                         {"dev", "/exe", 0, "Execute mode activated."},
                                         {"dev", "/Execute", 0, "Execute mode activated."},
                                         {"dev", "/ask", 2, "Ask mode activated."},
                                         {"Dev", "/plan", -1, ""},
                                         {"", "/plan", -1, ""},
                                         {"dev", "/plan now", -1, ""}}) {
    ChatRig rig(script(Json::array(), {{"steps", tokens({"answer"})}}));
    ASSERT_TRUE(rig.store->SaveUserInfo({"Ana", "", c.role}));
    rig.start();
    ASSERT_TRUE(rig.chat().SendMessage(c.text));
    // Both outcomes emit stream_end, so one wait serves commands and ordinary messages alike.
    ASSERT_TRUE(rig.log->waitFor("stream_end")) << c.text;
    ASSERT_TRUE(rig.waitIdle());
    auto t = rig.transcript().GetTranscript();
    if (c.phase < 0) {
      EXPECT_TRUE(rig.records("set_phase").empty()) << c.role << " " << c.text;
      EXPECT_EQ(rig.records("stream").size(), 1u);
      continue;
    }
    ASSERT_EQ(rig.records("set_phase").size(), 1u) << c.text;
    EXPECT_EQ(rig.records("set_phase")[0]["phase"], c.phase);
    EXPECT_TRUE(rig.records("stream").empty()) << "a phase command never reaches the model";
    // The confirmation arrives as a token, so it looks like a short answer to the page. Unlike a
    // real answer it is not followed by files_changed.
    EXPECT_EQ(names(rig.log->all()), (std::vector<std::string>{"token", "stream_end"}));
    EXPECT_EQ(rig.log->all()[0].second, c.confirmation);
    ASSERT_EQ(t.size(), 1u) << "no answer entry";
    // The transcript keeps the text as typed, including the spaces and the newline around "/PLAN".
    EXPECT_EQ(t[0].Content, c.text);
    EXPECT_FALSE(rig.chat().isStreaming());
  }
}

TEST(Chat, OnlyAnswersLongerThan100BytesBecomeTheStrategyOutput) {
  // The two lengths sit on either side of the limit: 100 bytes are not enough and 101 are.
  std::string exactly100(100, 'a'), longer(101, 'b');
  ChatRig rig(script(Json::array({{{"match", "one"}, {"steps", tokens({exactly100.c_str()})}},
                                  {{"match", "two"}, {"steps", tokens({longer.c_str()})}},
                                  {{"match", "three"}, {"steps", tokens({"short"})}}})));
  rig.start();
  // n is the total number of stream_end events so far, since the log keeps growing. A failed
  // ASSERT in the lambda leaves the lambda and not the test, which then goes on to the next check.
  auto send = [&](const char* text, size_t n) {
    ASSERT_TRUE(rig.chat().SendMessage(text));
    ASSERT_TRUE(rig.log->waitFor("stream_end", n));
    ASSERT_TRUE(rig.waitIdle());
  };
  send("one", 1);
  EXPECT_EQ(rig.chat().GetLastStrategyOutput(), "");
  send("two", 2);
  EXPECT_EQ(rig.chat().GetLastStrategyOutput(), longer);
  // A short answer leaves the stored output alone, so the long one from "two" is still returned.
  send("three", 3);
  EXPECT_EQ(rig.chat().GetLastStrategyOutput(), longer);
}

TEST(Chat, CancelKeepsThePartialAnswerAndStillEnds) {
  // Run to its end, this script would produce 5 + 1000 = 1005 bytes. The check for fewer than 200
  // therefore proves that the stream was cut short.
  ChatRig rig(script(Json::array(), {{"steps", Json::array({{{"token", "part "}},
                                                            {{"token", "x"}, {"repeat", 1000}, {"sleep_ms", 20}}})}}));
  rig.start();
  // Cancelling while idle must also leave nothing behind that would cancel the message sent next.
  rig.chat().CancelStream();  // nothing runs: nothing happens
  ASSERT_TRUE(rig.chat().SendMessage("long"));
  // Three tokens are "part ", "x" and "x", so the recorded answer is sure to begin with "part xx"
  // wherever the cancellation lands.
  ASSERT_TRUE(rig.log->waitFor("token", 3));
  rig.chat().CancelStream();
  // A cancelled answer ends with the same events as a complete one, so the page needs no separate
  // path for it.
  ASSERT_TRUE(rig.log->waitFor("files_changed"));
  ASSERT_TRUE(rig.waitIdle());
  auto t = rig.transcript().GetTranscript();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_TRUE(t[1].Content.starts_with("part xx")) << t[1].Content;
  EXPECT_LT(t[1].Content.size(), 200u);
  EXPECT_EQ(rig.records("cancelled").size(), 1u);
  EXPECT_EQ(rig.log->named("stream_end").size(), 1u);
}

TEST(Chat, AStreamThatCannotStartGivesOnlyAnError) {
  ChatRig rig(script(Json::array(), {{"error", "LLM client not initialized: no key"}}));
  rig.start();
  util::LogCapture log;
  ASSERT_TRUE(rig.chat().SendMessage("hi"));
  ASSERT_TRUE(rig.log->waitFor("error"));
  ASSERT_TRUE(rig.waitIdle());
  // No stream_end and no files_changed follow, so the error event alone has to tell the page that
  // the message is finished.
  EXPECT_EQ(names(rig.log->all()), std::vector<std::string>{"error"});
  EXPECT_EQ(rig.log->all()[0].second, "LLM client not initialized: no key");
  EXPECT_EQ(rig.transcript().GetTranscript().size(), 1u) << "only the user's entry";
  EXPECT_TRUE(log.contains("[desktop] doStream ERROR: LLM client not initialized: no key\n")) << log.text();
}

TEST(Chat, WithoutAnEngineTheMessageEndsWithAnError) {
  ChatRig rig(Json::object(), false);
  rig.start();
  ASSERT_TRUE(rig.chat().SendMessage("hi"));
  ASSERT_TRUE(rig.log->waitFor("error"));
  // There is no waitIdle() here on purpose: the App must be idle again by the time the error event
  // can be seen.
  EXPECT_FALSE(rig.chat().isStreaming());
  EXPECT_EQ(names(rig.log->all()), std::vector<std::string>{"error"});
  ASSERT_TRUE(rig.chat().SendMessage("again")) << "the next message is taken";
  EXPECT_TRUE(rig.log->waitFor("error", 2));
}

TEST(Chat, ShutdownCancelsSavesAndJoinsTheWorker) {
  ChatRig rig(script(Json::array(), {{"steps", Json::array({{{"token", "x"}, {"repeat", 100000}, {"sleep_ms", 10}}})}}));
  // The transcript is saved in the active project's folder, so a project has to exist and be
  // active before the chat starts.
  auto p = rig.pm->Create("Shut").value();
  ASSERT_TRUE(rig.pm->SetActive(p.ID));
  rig.start();
  ASSERT_TRUE(rig.chat().SendMessage("keep going"));
  ASSERT_TRUE(rig.log->waitFor("token", 2));
  auto t0 = std::chrono::steady_clock::now();
  rig.app->Shutdown(rig.log);
  // The rig allows the worker 2 seconds. Returning within 1 shows that the worker ended because it
  // was cancelled, and not because the limit ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_TRUE(rig.app->shutdownComplete());
  EXPECT_FALSE(rig.chat().isStreaming()) << "the worker has finished";
  // Shutdown must save after the worker has recorded its partial answer. Saving earlier would
  // leave just the user's entry in the file.
  auto saved = LoadTranscript(p.Path).value();
  ASSERT_EQ(saved.size(), 2u) << "saved once the cancelled answer was recorded";
  EXPECT_EQ(saved[0].Content, "keep going");
  EXPECT_EQ(saved[1].Role, "assistant");
  EXPECT_TRUE(saved[1].Content.starts_with("xx")) << saved[1].Content;
  ASSERT_TRUE(rig.chat().SendMessage("after")) << "accepted as a call, but dropped";
  // After shut-down a message adds no entry, so the transcript in memory still has the two that
  // were saved.
  EXPECT_EQ(rig.transcript().GetTranscript().size(), 2u);
}

TEST(Chat, ShutdownReleasesAnEngineWaitingForApproval) {
  ChatRig rig(script(Json::array(),
                     {{"steps", Json::array({{{"approval", {{"tool", "Write"}, {"description", "write a.txt"}}}},
                                             {{"token", "after"}}})}}));
  rig.start();
  ASSERT_TRUE(rig.chat().SendMessage("write"));
  // From this event on the engine is blocked waiting for an answer, and the test gives none.
  // Cancelling the stream without settling the request could leave the worker waiting.
  ASSERT_TRUE(rig.log->waitFor("approval_request"));
  auto t0 = std::chrono::steady_clock::now();
  rig.app->Shutdown(rig.log);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_TRUE(rig.app->shutdownComplete());
  auto a = rig.records("approval");
  ASSERT_EQ(a.size(), 1u);
  // Shut-down settles the open request as a refusal, so the tool call is not approved by the
  // window going away.
  EXPECT_EQ(a[0]["approved"], false);
}

TEST(Chat, ShutdownGivesUpOnAStuckWorkerWithinItsLimit) {
  // An engine that never closes its stream and ignores cancellation.
  class Stuck : public fakes::FakeEngine {
   public:
    Stuck() : FakeEngine(Json::object(), nullptr) {}
    util::Result<agent::TextStream> StreamWithTools(const util::Context&, const std::string&) override { return ch; }
    // Nothing writes to this channel or closes it, so a worker reading from it waits until its own
    // context ends.
    agent::TextStream ch = util::Channel<std::string>::make(1);
  };
  // The rig first builds an App without an engine. The stuck engine is then put in place and
  // makeApp() builds a second App, which takes the place of the first.
  ChatRig rig(Json::object(), false);
  auto stuck = std::make_shared<Stuck>();
  rig.engine = stuck;
  rig.makeApp();
  // Has to follow makeApp(), which sets the limit to 2 seconds on each App it builds.
  rig.app->setShutdownJoinLimit(std::chrono::milliseconds(100));
  rig.start();
  ASSERT_TRUE(rig.chat().SendMessage("hi"));
  // Gives the worker time to start reading from the channel, so that Shutdown meets one that is
  // really stuck.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto t0 = std::chrono::steady_clock::now();
  rig.app->Shutdown(rig.log);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_FALSE(rig.app->shutdownComplete()) << "the entry must end the process without destroying the App";
  // The window's end stops the worker's reading; after that it finishes.
  rig.log->close();
  // The rig destroys the App when the test ends, so the test first waits here for the worker to
  // finish.
  ASSERT_TRUE(rig.waitIdle());
}

TEST(Chat, BoundMethodsAndBadInput) {
  ChatRig rig(script(Json::array(), {{"steps", tokens({"ok"})}}));
  rig.start();
  auto obj = rig.app->Binding();
  platform::CallTable table({obj});
  // Names from the chat, transcript, project and canvas services must all appear in one binding,
  // since the page sees a single object.
  for (const char* m : {"SendMessage", "CancelStream", "GetLastStrategyOutput", "ApproveAction", "GetTranscript",
                        "AppendTranscript", "ListProjects", "CreateProject", "AddExistingProject", "SelectProject",
                        "DeleteProject", "GetActiveProjectID", "ListCanvases", "LoadCanvas", "SaveCanvas",
                        "DeleteCanvas"}) {
    bool found = false;
    for (auto& bm : obj.methods) found = found || bm.name == m;
    EXPECT_TRUE(found) << m;
  }
  // An error from the method itself is passed on as it is. A wrong argument type is caught before
  // the method runs, and its message starts with the method's name.
  EXPECT_EQ(table.call("ApproveAction", Json::array({"nope", true})).error().message, "no pending approval with id nope");
  EXPECT_EQ(table.call("SendMessage", Json::array({5})).error().message,
            "SendMessage: argument 1: want string, got number");
  EXPECT_EQ(table.call("CancelStream", Json::array()).value(), "null");
  EXPECT_EQ(table.call("GetLastStrategyOutput", Json::array()).value(), "\"\"");
  // The call answers null as soon as the message is accepted, so the test has to wait for the
  // answer before it reads the transcript.
  EXPECT_EQ(table.call("SendMessage", Json::array({"hi"})).value(), "null");
  ASSERT_TRUE(rig.log->waitFor("stream_end"));
  ASSERT_TRUE(rig.waitIdle());
  auto t = util::parseJson(table.call("GetTranscript", Json::array()).value()).value();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[1]["role"], "assistant");
  // An entry without a tool result has no such key at all, rather than a null or empty one.
  EXPECT_FALSE(t[1].contains("tool_result"));
}

}  // namespace
}  // namespace solvaren::desktop
