// probe gateway: one request of the model gateway client from the command line.
//   probe gateway --endpoint URL --key K --model M [--tools FILE] [--msgs FILE] [--max-tokens N]
//                 --op tools|chat|stream|summarize
// Prints "CHUNK <json string>" per text piece as it arrives, then "RESULT <json>" or "ERROR <text>".
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "config/version.h"
#include "llm/cloud_client.h"
#include "probe/probe.h"
#include "types/message.h"
#include "util/files.h"
#include "util/json.h"

namespace {

using namespace solvaren;

// Sends one request to a model gateway and reports it as tagged lines on standard output. The
// options are gathered into a map and checked, the messages and tools are read from JSON files,
// and only then is the client built and one of the four operations run. Input or client settings
// that are refused end with status 2 before a request is made; a request that fails prints an
// ERROR line and ends with 1.
constexpr const char* kUsage =
    "gateway --endpoint URL --key K --model M [--tools FILE] [--msgs FILE] [--max-tokens N] "
    "--op tools|chat|stream|summarize";

void printChunk(const std::string& text) {
  // Quoting as JSON keeps a piece that holds line breaks on one output line; the flush lets a
  // reader on a pipe see it at once.
  std::printf("CHUNK %s\n", util::jsonQuote(text).c_str());
  std::fflush(stdout);
}

int printResult(const util::OrderedJson& j) {
  std::printf("RESULT %s\n", util::dumpJson(j).c_str());
  std::fflush(stdout);
  return 0;
}

int printError(const std::string& text) {
  // The error goes to standard output, so it keeps its place after the CHUNK lines already
  // printed.
  std::printf("ERROR %s\n", text.c_str());
  std::fflush(stdout);
  return 1;
}

util::Result<util::Json> readJsonFile(const std::string& path) {
  auto text = util::readFile(path);
  if (!text) return util::fail(text.error());
  auto j = util::parseJson(*text);
  // The path is put in front because a parser message alone would not tell the message file from
  // the tools file.
  if (!j) return util::fail(path + ": " + j.error().message);
  return j;
}

}  // namespace

PROBE_COMMAND(gateway, kUsage) {
  std::map<std::string, std::string> opt;
  for (size_t i = 0; i < args.size(); ++i) {
    // Options come in name and value pairs: "--op chat" is stored as op = chat. A repeated option
    // keeps its last value.
    if (!args[i].starts_with("--") || i + 1 >= args.size()) return probe::usage(kUsage);
    opt[args[i].substr(2)] = args[i + 1];
    ++i;
  }
  for (const char* required : {"endpoint", "key", "model", "op"})
    if (!opt.count(required)) return probe::usage(kUsage);
  const std::string op = opt["op"];
  if (op != "tools" && op != "chat" && op != "stream" && op != "summarize") return probe::usage(kUsage);

  config::SetVersions(config::kDesktopVersion, config::kClientVersion, config::kCodename);

  std::vector<types::Message> messages;
  if (opt.count("msgs")) {
    auto j = readJsonFile(opt["msgs"]);
    if (!j) {
      std::fprintf(stderr, "%s\n", j.error().message.c_str());
      return 2;
    }
    auto ms = types::messagesFromJson(*j);
    if (!ms) {
      std::fprintf(stderr, "%s\n", ms.error().message.c_str());
      return 2;
    }
    messages = std::move(*ms);
  } else {
    types::Message m;
    m.Role = "user";
    m.Content = "hello";
    messages.push_back(m);
  }
  std::vector<llm::ToolDef> tools;
  if (opt.count("tools")) {
    auto j = readJsonFile(opt["tools"]);
    if (!j || !j->is_array()) {
      // Two failures share this branch: a null result has its own message, while valid JSON that
      // is not an array gets the fixed text.
      std::fprintf(stderr, "%s\n", j ? "tools: expected a JSON list" : j.error().message.c_str());
      return 2;
    }
    for (const util::Json& t : *j) {
      llm::ToolDef d;
      d.Name = util::jsonStringOr(t, "name", "");
      d.Description = util::jsonStringOr(t, "description", "");
      // A schema that is absent or not an object leaves the definition's default in place.
      if (auto s = t.find("input_schema"); s != t.end() && s->is_object()) d.InputSchema = *s;
      tools.push_back(std::move(d));
    }
  }
  int maxTokens = 16384;
  if (opt.count("max-tokens")) {
    try {
      // stoi throws both for text without a leading number and for one too large for an int;
      // either ends as a usage error.
      maxTokens = std::stoi(opt["max-tokens"]);
    } catch (...) {
      return probe::usage(kUsage);
    }
  }

  auto client = llm::NewCloudClient(opt["key"], opt["endpoint"], opt["model"], maxTokens, 0.7);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().message.c_str());
    return 2;
  }
  util::Context ctx;

  if (op == "tools") {
    auto out = util::Channel<std::string>::make(100);
    // ChatWithTools keeps this thread busy until the whole turn is over, so a second thread prints
    // the pieces while they arrive.
    std::jthread printer([out] {
      while (auto s = out->recv()) printChunk(*s);
    });
    auto r = (*client)->ChatWithTools(ctx, messages, tools, out);
    // Closing ends the printer's loop once the channel is empty, and the join makes sure the last
    // CHUNK line is out before RESULT or ERROR. Joining before closing could wait forever.
    out->close();
    printer.join();
    if (!r) return printError(r.error().message);
    return printResult(llm::toJson(*r));
  }
  if (op == "chat") {
    auto r = (*client)->Chat(ctx, messages);
    if (!r) return printError(r.error().message);
    return printResult(llm::toJson(*r));
  }
  if (op == "summarize") {
    std::string text;
    for (const types::Message& m : messages) {
      // Contents "a" and "b" become "a", a line break and "b"; no break is added while the text is
      // still empty.
      if (!text.empty()) text += "\n";
      text += m.Content;
    }
    auto r = (*client)->Summarize(ctx, text);
    if (!r) return printError(r.error().message);
    llm::ToolResponse resp;
    resp.Text = *r;
    resp.Model = (*client)->Model();
    return printResult(llm::toJson(resp));
  }
  // stream: the events folded into the same record as a tool turn's answer.
  auto ch = (*client)->ChatStream(ctx, messages);
  if (!ch) return printError(ch.error().message);
  llm::ToolResponse resp;
  resp.Model = (*client)->Model();
  llm::StreamCounts counts;
  while (auto e = (*ch)->recv()) {
    // The counter sees each event before its type is looked at, so usage carried by any kind of
    // event can reach it.
    counts.take(*e);
    if (e->Type == "content") {
      printChunk(e->Content);
      resp.Text += e->Content;
    } else if (e->Type == "stop_reason") {
      resp.StopReason = e->StopReason;
    } else if (e->Type == "error") {
      // Pieces already printed stay printed, but no RESULT line follows a broken stream.
      return printError(e->Error ? e->Error->message : "stream error");
    }
  }
  resp.TokensIn = counts.TokensIn;
  resp.TokensOut = counts.TokensOut;
  return printResult(llm::toJson(resp));
}
