// The message entry and the turn loop against a scripted model client.
#include <gtest/gtest.h>

#include <stdexcept>

#include "governor/governor.h"
#include "rationalizer/context/recovery.h"
#include "rationalizer/context_test_util.h"
#include "rationalizer/engine_fixture.h"
#include "rationalizer/turn.h"
#include "fakes/gateway/fake_gateway.h"
#include "llm/client.h"
#include "util/gofmt.h"
#include "util/log.h"

namespace solvaren::rationalizer::testing {
namespace {

using types::Message;

// Each comparison adds 0 or 1, so the sum is the number of messages of kind k, and an empty
// history gives 0.
int countKind(const std::vector<Message>& ms, types::MessageKind k) {
  int n = 0;
  for (auto& m : ms) n += m.Kind == k;
  return n;
}

// The scripted step carries the chunks apart from the full response text, so the test can tell the
// two paths apart: chunks must reach the caller cut as they were scripted, while the history gets
// the joined text as one message.
TEST_F(EngineTest, TextAnswerStreamsChunksAndEndsDone) {
  fakes::ScriptedStep st;
  st.response.Text = "Olá, mundo";
  st.response.TokensIn = 12;
  st.response.TokensOut = 3;
  st.response.StopReason = "end_turn";
  st.chunks = {"Olá, ", "mundo"};
  client->push(st);
  util::LogCapture logs;

  auto res = run("oi");

  EXPECT_EQ(res.chunks, (std::vector<std::string>{"Olá, ", "mundo"}));
  EXPECT_EQ(res.stop, "done");
  // Comparing the whole list fixes the order of the events and rules out extra ones. The usage
  // detail is input then output tokens, here 12 and 3.
  EXPECT_EQ(obs->all(), (std::vector<std::string>{"thinking|running|Pensando|", "usage|success|tokens|12,3",
                                                  "done|success|Concluído|"}));
  EXPECT_TRUE(logs.contains("[streamLoop] EXIT turn=0 reason=done"));
  auto ms = r->Messages();
  // The three entries are the system message, the user's "oi" and the answer.
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[0].Role, "system");
  EXPECT_EQ(ms[1].Content, "oi");
  EXPECT_EQ(ms[2].Kind, types::KindAssistantText);
  EXPECT_EQ(ms[2].Content, "Olá, mundo");
  // No tool ran, so there is no summary line to show.
  EXPECT_EQ(r->LastSummary(), "");
}

// Both zeros are token counts. The first empty answer leads to one retry and the second ends the
// run, so exactly two requests go out and the user gets a single error line.
TEST_F(EngineTest, TwoEmptyAnswersEndWithTheEmptyResponseError) {
  client->pushText("", 0, 0);
  client->pushText("", 0, 0);
  util::LogCapture logs;

  auto res = run("oi");

  EXPECT_EQ(res.stop, "llm_error");
  EXPECT_EQ(res.text(), "\n[ERROR] O modelo retornou resposta vazia. Tente reformular ou dividir sua mensagem.");
  EXPECT_EQ(client->calls(), 2u);
  EXPECT_TRUE(obs->has("error|failed|Empty response|LLM returned empty response after prune+retry"));
  // The retry counts as a turn of its own: the first empty answer is logged under turn 0 and the
  // giving up under turn 1.
  EXPECT_TRUE(logs.contains("[streamLoop] turn=1 empty response 2 times, giving up"));
  // Nothing could be trimmed from so short a history, hence stale=0 and 0B, and the request is
  // repeated all the same.
  EXPECT_TRUE(logs.contains("[streamLoop] turn=0 empty response, stale=0 compacted=0B"));
  // An empty answer adds nothing, and reports no usage.
  EXPECT_EQ(r->Messages().size(), 2u);
  for (auto& e : obs->all()) EXPECT_FALSE(e.starts_with("usage|"));
}

// A refusal without words is the model's answer, not an empty one: the request is not repeated.
TEST_F(EngineTest, ARefusalWithoutWordsIsNotAskedAgain) {
  // The text is as empty as in the test above, so the stop reason "refusal" is what has to keep
  // the engine from retrying.
  client->pushText("", 12, 1, "refusal");
  // This answer is a tripwire: a repeated request would consume it, raising the call count to 2
  // and putting its text into the result.
  client->pushText("never asked");
  auto res = run("oi");
  EXPECT_EQ(client->calls(), 1u);
  EXPECT_EQ(res.stop, "llm_error");
  EXPECT_EQ(res.text(), "\n[ERROR] O modelo recusou o pedido. Reformule sua mensagem.");
  EXPECT_TRUE(obs->has("error|failed|Refused|the model declined the request"));
  // The system message and the user's message remain; the wordless refusal leaves no assistant
  // entry behind.
  EXPECT_EQ(r->Messages().size(), 2u);
}

TEST_F(EngineTest, OneEmptyAnswerIsRetried) {
  client->pushText("", 0, 0);
  client->pushText("agora sim");
  auto res = run("oi");
  EXPECT_EQ(res.stop, "done");
  // The comparison is exact, so the failed first attempt must not leave an error line or any other
  // trace in the stream.
  EXPECT_EQ(res.text(), "agora sim");
}

// A client failure is reported three ways: as the last text in the stream, as an observer event
// and in the log. Unlike an empty answer, it ends the run in the same turn.
TEST_F(EngineTest, ClientErrorEndsWithErrorLine) {
  client->pushError("gateway exploded");
  util::LogCapture logs;
  auto res = run("oi");
  EXPECT_EQ(res.stop, "llm_error");
  EXPECT_EQ(res.text(), "\n[ERROR] gateway exploded");
  EXPECT_TRUE(obs->has("error|failed|LLM error|gateway exploded"));
  // The expected fragment stops at "tokens=", which keeps the test independent of how the
  // history's size is counted. The two messages are the system message and "oi".
  EXPECT_TRUE(logs.contains("[streamLoop] EXIT turn=0 reason=llm_error msgs=2 tokens="));
  EXPECT_TRUE(logs.contains("err=gateway exploded"));
}

// Five cut answers walk through the whole recovery. The first brings a retry with a raised limit,
// the second, third and fourth each bring a nudge, and the fifth finds the nudges used up and ends
// the run.
TEST_F(EngineTest, CutAnswersRetryWithRaisedLimitThenNudgeThenExhaust) {
  for (int i = 0; i < 5; i++) client->pushText("parte", 10, 5, "max_tokens");
  util::LogCapture logs;

  auto res = run("escreva muito");

  EXPECT_EQ(res.stop, "max_output_exhausted");
  auto reqs = client->requests();
  ASSERT_EQ(reqs.size(), 5u);
  // Only the request right after the escalation carries the raised limit.
  EXPECT_EQ(reqs[0].opts.MaxTokens, 0);
  // The value 0 in the neighbouring requests means that no limit of their own was set; 64000 must
  // not stick to the requests after this one.
  EXPECT_EQ(reqs[1].opts.MaxTokens, 64000);
  EXPECT_EQ(reqs[2].opts.MaxTokens, 0);
  // The nudge has to be the last message, since it is what the model is asked to respond to.
  // Requests 2, 3 and 4 follow nudges one, two and three.
  for (size_t i = 2; i < 5; i++) {
    EXPECT_EQ(reqs[i].messages.back().Content, kOutputLimitNudge) << i;
    EXPECT_EQ(reqs[i].messages.back().Kind, types::KindSystemInjection);
  }
  EXPECT_TRUE(logs.contains("[streamLoop] turn=0 max_output escalated, retrying"));
  EXPECT_TRUE(obs->has("done|success|Concluído|max output tokens recovery exhausted"));
  // Counting in the history shows that the retry with the raised limit added no nudge: four
  // follow-up requests, three nudges.
  int nudges = 0;
  for (auto& m : r->Messages()) nudges += m.Content == kOutputLimitNudge;
  EXPECT_EQ(nudges, 3);
}

// Two counters are at work. A tool turn gives the model a new raised-limit retry and three new
// nudges, but the total over the run goes on counting, and it stops the run at the ninth
// continuation, before the third stretch has used up its own three.
TEST_F(EngineTest, NinthContinuationEndsTheRun) {
  // Three stretches of cut answers separated by tool turns: 3 + 3 + 2 nudges, then the ninth.
  for (int stretch = 0; stretch < 3; stretch++) {
    client->pushText("a", 1, 1, "max_tokens");  // retry
    for (int i = 0; i < 3; i++) client->pushText("b", 1, 1, "max_tokens");
    if (stretch < 2) client->pushCalls({call("t" + std::to_string(stretch), "Read", {{"path", "x"}})}, "lendo");
  }
  auto res = run("oi");
  EXPECT_EQ(res.stop, "auto_continue_limit");
  // The first two stretches take five answers each (one retry, three more cut answers, one tool
  // turn) and the last takes four: 5 + 5 + 4 = 14.
  EXPECT_EQ(client->calls(), 14u);
  EXPECT_TRUE(obs->has("done|success|Concluído|"));
}

// A blocked call does not end the run. The model gets an error result and a note, then is asked
// again, which is why a second answer is queued.
TEST_F(EngineTest, AskModeBlocksWriteCalls) {
  setPhase(types::Phase::Ask);
  client->pushCalls({call("w1", "Write", {{"path", "a.txt"}, {"content", "x"}})});
  client->pushText("Resposta direta.");

  auto res = run("o que faz main?");

  EXPECT_EQ(res.stop, "done");
  auto ms = r->Messages();
  const Message* blocked = findContent(ms, "blocked: write tools not available in ask mode");
  ASSERT_NE(blocked, nullptr);
  EXPECT_EQ(blocked->Kind, types::KindToolResults);
  ASSERT_EQ(blocked->ToolResults.size(), 1u);
  EXPECT_TRUE(blocked->ToolResults[0].IsError);
  // The result carries the id of the blocked call, so the call still has its matching answer in
  // the history.
  EXPECT_EQ(blocked->ToolResults[0].ToolUseID, "w1");
  const Message* note = findContent(ms, "[SYSTEM] Write tools not available in ask mode. Answer directly.");
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->Kind, types::KindSystemInjection);
  // The tool definitions of ask mode leave DeliverPlan out.
  auto reqs = client->requests();
  for (auto& d : reqs.at(0).tools) EXPECT_NE(d.Name, "DeliverPlan");
}

// The three answers cover three cases: a mixed round, where the read runs and the write is
// dropped; a round of writes alone, which is blocked as a whole; and a plan given as plain text,
// which ends the run for review without a DeliverPlan call.
TEST_F(EngineTest, PlanModeRunsOnlyReadOnlyCallsAndBlocksWrites) {
  setPhase(types::Phase::Plan);
  client->pushCalls({call("r1", "Read", {{"path", "main.go"}}), call("w1", "Write", {{"path", "a"}})});
  client->pushCalls({call("w2", "Edit", {{"path", "a"}})});
  client->pushText("## Plano\n1. mudar tudo");

  auto res = run("planeje");

  EXPECT_EQ(res.stop, "plan_review_ready");
  EXPECT_TRUE(obs->has("done|success|Plan delivered|"));
  auto reqs = client->requests();
  ASSERT_EQ(reqs.size(), 3u);
  bool hasDeliver = false;
  for (auto& d : reqs[0].tools) hasDeliver |= d.Name == "DeliverPlan";
  EXPECT_TRUE(hasDeliver);
  // Only Read ran: its result is the one block; the dropped Write became text of the call message.
  const auto& second = reqs[1].messages;
  // The results follow directly after the message with the calls, so the last two messages of the
  // second request are checked as a pair. Each must hold one block, or a call would stand there
  // without its result.
  const Message& results = second.back();
  EXPECT_EQ(results.Kind, types::KindToolResults);
  ASSERT_EQ(results.ToolResults.size(), 1u);
  EXPECT_EQ(results.ToolResults[0].ToolUseID, "r1");
  const Message& calls = second[second.size() - 2];
  ASSERT_EQ(calls.ToolUses.size(), 1u);
  EXPECT_NE(calls.Content.find("[tool_use w1: Write("), std::string::npos);
  // The Edit-only answer is blocked with the plan-mode note.
  auto ms = r->Messages();
  ASSERT_NE(findContent(ms, "blocked: write tools not available in plan mode"), nullptr);
  ASSERT_NE(findContent(ms, "[SYSTEM] Write tools blocked in plan mode. Use read-only tools, then call DeliverPlan."),
            nullptr);
}

// The plan "curto" has 5 characters, far below the minimum of 200. The run goes on after the
// rejection so that the model can submit again, and the second answer feeds that next turn.
TEST_F(EngineTest, PlanModeRejectedPlanGetsTheRejectionAndNote) {
  setPhase(types::Phase::Plan);
  client->pushCalls({call("p1", "DeliverPlan", {{"plan", "curto"}})});
  client->pushText("ok");
  util::LogCapture logs;
  auto res = run("planeje");
  auto ms = r->Messages();
  const Message* rej = findContent(
      ms, "rejected: plan needs concrete code changes with file paths and action verbs, minimum 200 chars");
  ASSERT_NE(rej, nullptr);
  EXPECT_TRUE(rej->ToolResults.at(0).IsError);
  ASSERT_NE(findContent(ms,
                        "[DeliverPlan] Plan rejected — needs concrete code changes.\nResubmit with ## Mudanças "
                        "listing real file paths and change verbs. Total ≥200 chars."),
            nullptr);
  EXPECT_TRUE(logs.contains("[streamLoop] turn=0 DeliverPlan invalid (len=5)"));
}

// With one answer queued and one call expected, the test shows that the DeliverPlan call opens no
// tool turn here: the text "Feito." closes the run as an ordinary answer.
TEST_F(EngineTest, DeliverPlanOutsidePlanModeCountsAsText) {
  client->pushCalls({call("p1", "DeliverPlan", {{"plan", "x"}})}, "Feito.");
  auto res = run("oi");
  EXPECT_EQ(res.stop, "done");
  EXPECT_EQ(client->calls(), 1u);
}

// The answer has no text of its own, so the question itself is sent to the stream. The run then
// stops and waits for the user instead of asking the model again.
TEST_F(EngineTest, AskUserEndsTheRunAndShowsTheQuestion) {
  client->pushCalls({call("q1", "AskUser", {{"question", "Qual pasta?"}}), call("r1", "Read", {{"path", "x"}})});
  auto res = run("organize");
  EXPECT_EQ(res.stop, "ask_user");
  EXPECT_EQ(res.text(), "Qual pasta?");
  EXPECT_TRUE(obs->has("done|success|Aguardando resposta|"));
  auto ms = r->Messages();
  const Message& last = ms.back();
  EXPECT_EQ(last.Content, "User input requested.");
  // Read was called beside AskUser and gets a result block too. Otherwise the history would keep a
  // call without an answer into the next request.
  ASSERT_EQ(last.ToolResults.size(), 2u);
  EXPECT_FALSE(last.ToolResults[0].IsError);
}

// The question may also come under the key "q". It is already part of the streamed text, so
// sending it again would show it twice.
TEST_F(EngineTest, AskUserQuestionAlreadyInTheTextIsNotRepeated) {
  client->pushCalls({call("q1", "AskUser", {{"q", "Qual pasta?"}})}, "Preciso saber: Qual pasta?");
  auto res = run("organize");
  EXPECT_EQ(res.stop, "ask_user");
  EXPECT_EQ(res.text(), "Preciso saber: Qual pasta?");
}

// An empty question gives the user nothing to answer, so the run must not stop for it: the call is
// handled like other tools and the model is asked a second time.
TEST_F(EngineTest, AskUserWithoutQuestionIsAnOrdinaryCall) {
  client->pushCalls({call("q1", "AskUser", {{"question", ""}})});
  client->pushText("fim");
  auto res = run("oi");
  EXPECT_EQ(res.stop, "done");
  EXPECT_EQ(client->calls(), 2u);
}

// Cancelling before the run starts checks that the context is looked at ahead of the first
// request. No answer is scripted, because none may be asked for.
TEST_F(EngineTest, CancelledContextStopsBeforeAskingTheModel) {
  auto [ctx, cancel] = util::Context::withCancel(util::Context::background());
  cancel();
  auto res = run("oi", ctx);
  EXPECT_EQ(res.stop, "context_cancelled");
  EXPECT_EQ(client->calls(), 0u);
  ASSERT_FALSE(res.chunks.empty());
  EXPECT_EQ(res.chunks.back(), "\n[CANCELLED] Operação cancelada.");
}

TEST_F(EngineTest, CancelAfterTheFirstAnswerStopsAtTheNextTurn) {
  auto [ctx, cancel] = util::Context::withCancel(util::Context::background());
  // The hook fires once the answer is complete, so turn 0 still runs its tool and the stop is
  // noticed at the start of turn 1. The capture holds its own copy of cancel.
  client->onAnswered([c = cancel](size_t) { c(); });
  client->pushCalls({call("r1", "Read", {{"path", "x"}})}, "lendo");
  util::LogCapture logs;
  auto res = run("oi", ctx);
  EXPECT_EQ(res.stop, "context_cancelled");
  EXPECT_EQ(client->calls(), 1u);
  EXPECT_EQ(res.chunks.back(), "\n[CANCELLED] Operação cancelada.");
  EXPECT_TRUE(logs.contains("[streamLoop] EXIT turn=1 reason=context_cancelled"));
  // The tool turn was completed before the stop.
  EXPECT_EQ(r->Messages().back().Kind, types::KindToolResults);
}

TEST_F(EngineTest, CancelDuringTheRequestEndsAsAStopNotAnError) {
  auto [ctx, cancel] = util::Context::withCancel(util::Context::background());
  // Here the hook fires while the request is under way, unlike onAnswered in the test above, so
  // the stop belongs to turn 0 and the scripted tool call is not carried out.
  client->onCall([c = cancel](size_t) { c(); });
  client->pushCalls({call("r1", "Read", {{"path", "x"}})}, "lendo");
  util::LogCapture logs;
  auto res = run("oi", ctx);
  // The request in flight fails because the user stopped it: the run ends as a stop.
  EXPECT_EQ(res.stop, "context_cancelled");
  EXPECT_EQ(client->calls(), 1u);
  ASSERT_FALSE(res.chunks.empty());
  EXPECT_EQ(res.chunks.back(), "\n[CANCELLED] Operação cancelada.");
  EXPECT_EQ(res.text().find("[ERROR]"), std::string::npos) << res.text();
  for (const auto& e : obs->all()) EXPECT_FALSE(e.starts_with("error|")) << e;
  EXPECT_TRUE(logs.contains("[streamLoop] EXIT turn=0 reason=context_cancelled"));
}

// The break is added when text from before a tool round is followed by more text, and it is left
// out when the earlier text is blank or already ends with an empty line. All cases share one
// engine, so each must use up exactly the two answers it queues.
TEST_F(EngineTest, TextBeforeAToolRoundIsSeparatedFromTheTextAfterIt) {
  struct Case {
    std::string before;
    std::string want;
  };
  const std::vector<Case> cases{
      {"I will read notes.txt first.", "I will read notes.txt first.\n\nThanks."},
      // Text that already ends a paragraph gets no second break.
      {"Reading.\n\n", "Reading.\n\nThanks."},
      // A round without text adds nothing.
      {"", "Thanks."},
      {"  \n", "  \nThanks."},
  };
  for (const auto& c : cases) {
    client->pushCalls({call("r1", "Glob", {{"pattern", "*"}})}, c.before);
    client->pushText("Thanks.");
    auto res = run("oi");
    EXPECT_EQ(res.stop, "done");
    EXPECT_EQ(res.text(), c.want) << util::quote(c.before);
  }
}

TEST_F(EngineTest, ToolTurnAppendsResultsAndSummary) {
  client->pushCalls({call("r1", "Read", {{"path", "a.go"}}), call("e1", "Execute", {{"command", "go test"}})});
  client->pushText("pronto");
  auto res = run("teste");
  EXPECT_EQ(res.stop, "done");
  EXPECT_TRUE(obs->has("thinking|running|Executando|"));
  auto ms = r->Messages();
  // The five are the system message, the user message, the calls, their results and the final
  // answer.
  ASSERT_EQ(ms.size(), 5u);
  EXPECT_EQ(ms[2].Kind, types::KindAssistantToolCalls);
  // The model sent calls without words, so a placeholder stands in for the missing text.
  EXPECT_EQ(ms[2].Content, "(tools executed)");
  EXPECT_EQ(ms[3].Kind, types::KindToolResults);
  ASSERT_EQ(ms[3].ToolResults.size(), 2u);
  EXPECT_TRUE(ms[3].Content.starts_with("Tool results:\n\n"));
  // Read and Execute make 2 tools, the tool turn and the closing answer make 2 turns, and Execute
  // alone counts as a command.
  EXPECT_EQ(r->LastSummary(), "✓ 2 tools em 2 turnos · 1 comandos");
}

// Turns 0, 1 and 2 bring tool calls without text. The event appears at the third, logged as turn
// 2, and just once, so the user sees progress during a silent stretch.
TEST_F(EngineTest, ThirdTextlessToolTurnShowsWorking) {
  for (int i = 0; i < 3; i++) client->pushCalls({call("c" + std::to_string(i), "Glob", {{"pattern", "*"}})});
  client->pushText("fim");
  run("oi");
  auto ev = obs->all();
  int working = 0;
  for (auto& e : ev) working += e.starts_with("thinking|running|Trabalhando|");
  EXPECT_EQ(working, 1);
  EXPECT_TRUE(obs->has("thinking|running|Trabalhando|turn 2, tools: Glob"));
}

TEST_F(EngineTest, SystemMessageIsBuiltOnceAndOrphanNotesAreRemoved) {
  client->pushText("um");
  run("primeira");
  {
    // The notes are put into the session by hand, after a finished run. Two in a row check that
    // the cleanup does not stop after the first one it removes.
    Message note;
    note.Role = "user";
    note.Kind = types::KindSystemInjection;
    note.Content = "[SYSTEM] velha nota";
    r->session().append(note);
    r->session().append(note);
  }
  client->pushText("dois");
  util::LogCapture logs;
  run("segunda");
  auto ms = r->Messages();
  EXPECT_EQ(ms[0].Role, "system");
  int systems = 0;
  for (auto& m : ms) systems += m.Role == "system";
  EXPECT_EQ(systems, 1);
  EXPECT_EQ(countKind(ms, types::KindSystemInjection), 0);
  EXPECT_TRUE(logs.contains("[StreamWithTools] removed orphaned system injection: [SYSTEM] velha nota"));
  // Index 3 follows from the cleanup: system, "primeira", "um", then the new message. A note left
  // behind would push it further back.
  EXPECT_EQ(ms[3].Content, "segunda");
}

TEST_F(EngineTest, ResultsThatLostTheirCallsAreNeverSentAsBlocks) {
  {
    // The history is built without an assistant message that made the call "gone", as if that
    // message had been cut away earlier.
    Message sys;
    sys.Role = "system";
    sys.Content = "s";
    Message user;
    user.Role = "user";
    user.Content = "antes";
    Message results;
    results.Role = "user";
    results.Kind = types::KindToolResults;
    results.Content = "Tool results:\n\nOK | [Read] x\n\n";
    results.ToolResults.push_back({"gone", "[Read] x", false});
    // The assignment replaces the whole history, so the request below can be checked against an
    // exact count: these three messages plus "depois".
    r->session().edit([&](std::vector<Message>& ms) { ms = {sys, user, results}; });
  }
  client->pushText("ok");
  util::LogCapture logs;
  run("depois");
  auto sent = client->requests().at(0).messages;
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_TRUE(sent[2].ToolResults.empty());
  // The orphan block is turned into text at the end of the message, so its content still reaches
  // the model although the block is gone.
  EXPECT_EQ(sent[2].Content, "Tool results:\n\nOK | [Read] x\n\n\n[tool_result gone: [Read] x]");
  EXPECT_TRUE(logs.contains("[pruning] sanitized 1 orphan tool pairs"));
}

TEST_F(EngineTest, CrashInTheLoopIsCaughtAndClosesTheChannel) {
  // The exception leaves the client in the middle of the loop. Its text must come back in the
  // stream, in the observer event and in the log, and the run must still return.
  client->onCall([](size_t) { throw std::runtime_error("kaboom"); });
  util::LogCapture logs;
  auto res = run("oi");
  EXPECT_EQ(res.text(), "\n[ERRO FATAL] Panic no stream: kaboom");
  EXPECT_TRUE(obs->has("error|failed|Panic|kaboom"));
  EXPECT_TRUE(logs.contains("[streamLoop] PANIC: kaboom"));
}

TEST_F(EngineTest, WithoutClientAndKeyTheMessageIsRefused) {
  cfg->Cloud.APIKey.clear();
  cfg->LLM.CloudAPIKey.clear();
  // A second engine is needed because the fixture's own one already has the scripted client. It
  // shares the configuration whose two key fields were just cleared.
  auto bare = Rationalizer::New(cfg);
  auto ch = bare->StreamWithTools(util::Context::background(), "oi");
  // The failure comes back as the return value, before there is a channel to read, and the message
  // is not stored, so the history stays empty.
  ASSERT_FALSE(ch.has_value());
  EXPECT_TRUE(ch.error().message.starts_with("LLM client not initialized: creating LLM client: "));
  EXPECT_TRUE(bare->Messages().empty());
}

// The refusal comes with 0 of 10 tokens used, so it is the size of the coming request that breaks
// the limit. The check therefore has to run before the client is called.
TEST_F(EngineTest, GovernorRefusalEndsWithBudgetTail) {
  auto gov = governor::New({.Tokens = 10});
  r->services().setGovernor(gov);
  auto res = run("oi");
  EXPECT_EQ(res.stop, "budget_exceeded");
  EXPECT_EQ(res.text(), "\n[ERROR] Budget de tokens excedido. Sessão encerrada.");
  EXPECT_TRUE(obs->has("error|failed|Budget exceeded|token budget exceeded: 0/10"));
  EXPECT_EQ(client->calls(), 0u);
  EXPECT_EQ(gov->GetTokenUsage().used, 0) << "a refused request counts nothing";
}

// With the real gateway client against the loopback gateway: the skill rides on the next
// request's body, exactly once.
TEST_F(EngineTest, PendingSkillIsSentWithTheNextRequestOnly) {
  fakes::GatewayScript script;
  script.apiKey = "K";
  // The default response serves both runs, so the two requests can differ only in what the engine
  // sends.
  script.defaultResponse = util::parseJson(R"({"events":[{"text":"ok"},{"finish":"stop"},{"done":true}]})").value();
  fakes::FakeGateway gw(script);
  ASSERT_TRUE(gw.start());
  // The endpoint has to be set before NewClient is handed the configuration; the new client then
  // takes the place of the scripted one.
  cfg->Cloud.Endpoint = cfg->LLM.CloudEndpoint = gw.baseURL();
  auto real = llm::NewClient(cfg->LLM);
  ASSERT_TRUE(real.has_value()) << real.error().message;
  r->services().setClient(*real);

  const util::Json skill{{"name", "strategy"}, {"framework", "swot"}, {"prompt", "market entry"}};
  r->SetPendingSkill(skill);
  EXPECT_EQ(run("market entry").text(), "ok");
  EXPECT_EQ(run("and again").text(), "ok");

  auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // A missing key yields a null value here, so the comparison fails and prints the body instead of
  // throwing.
  EXPECT_EQ(reqs[0].json().value("skill", util::Json()), skill) << reqs[0].body;
  EXPECT_FALSE(reqs[1].json().contains("skill")) << reqs[1].body;
  gw.stop();
}

// All items are completed, so the next message drops the list and sets the numbering back to 0.
TEST_F(EngineTest, FinishedChecklistIsClearedAtTheNextMessage) {
  ASSERT_EQ(r->session().addChecklistItem("a"), "1");
  r->session().updateChecklistItem("1", "completed");
  client->pushText("ok");
  run("oi");
  EXPECT_TRUE(r->session().checklist().empty());
  EXPECT_EQ(r->session().lastChecklistNumber(), 0);
}

// One open item keeps the whole list, including the item that is already completed.
TEST_F(EngineTest, UnfinishedChecklistStays) {
  ASSERT_EQ(r->session().addChecklistItem("a"), "1");
  ASSERT_EQ(r->session().addChecklistItem("b"), "2");
  r->session().updateChecklistItem("1", "completed");
  client->pushText("ok");
  run("oi");
  EXPECT_EQ(r->session().checklist().size(), 2u);
}

// The same function is timed in two states. An empty channel must return at once in spite of the 5
// second limit, while a queued chunk that nobody reads must hold it for the full 40 ms.
TEST_F(EngineTest, DrainChannelWaitsOnlyWhileChunksAreQueued) {
  auto ch = util::Channel<std::string>::make(4);
  auto t0 = std::chrono::steady_clock::now();
  drainChannel(r->services().clock(), ch, std::chrono::seconds(5));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  ch->trySend("x");
  t0 = std::chrono::steady_clock::now();
  drainChannel(r->services().clock(), ch, std::chrono::milliseconds(40));
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(40));
  // The upper bound is loose on purpose of a slow machine's sake: it catches a wait that ignores
  // its limit, not small delays.
  EXPECT_LT(waited, std::chrono::seconds(2));
}

}  // namespace
}  // namespace solvaren::rationalizer::testing
