/*
 * Turns tool calls that a model wrote as text into structured calls, and builds the prompt text
 * that teaches a model to write them. On the way in, parseXMLToolCalls first has
 * normalizeFunctionCallsBlocks rewrite the invoke forms as <tool_call> blocks, then cuts each
 * block out of the text and hands its inside to parseToolCallInner. That tries the JSON form, then
 * the tag form, whose arguments childScan collects one element at a time. Nothing here reports an
 * error: a block that yields no call disappears from the text. The functions share constants but
 * no mutable state.
 */
#include "llm/zq_xml_tools.h"

#include <array>

#include <fmt/format.h>

#include "util/strings.h"

namespace solvaren::llm {

namespace {

// Shown to the model as the pattern to copy, so it must stay a form that readJsonCall accepts: a
// "name" string and an object under one of its argument keys.
constexpr std::string_view kExampleCall = R"({"name":"NOME_DA_FERRAMENTA","params":{"chave":"valor"}})";
// The same pair is spelled out in both prompts, in the output of normalizeFunctionCallsBlocks and
// in the stream filter's markers. Changed here alone, calls would stay in the text unparsed.
constexpr std::string_view kOpenTag = "<tool_call>";
constexpr std::string_view kCloseTag = "</tool_call>";

size_t findFrom(std::string_view s, std::string_view needle, size_t from) {
  if (from > s.size()) return std::string_view::npos;
  return s.find(needle, from);
}

// Case-insensitive member names, as the JSON form is read.
bool foldIs(std::string_view key, std::string_view want) { return util::equalFold(key, want); }

// Reads the JSON form of a block: {"name":..., "params"|"arguments"|"input": {...}}. False when
// the text is not such an object (a member of the wrong kind included).
bool readJsonCall(std::string_view inner, std::string& name, util::Json& args) {
  auto doc = util::parseOrderedJson(inner);
  if (!doc || !doc->is_object()) return false;
  // One slot per accepted key, so the choice between them follows this order and not the order in
  // the document. Keys that differ in case share a slot, and the later one read wins.
  std::array<std::optional<util::Json>, 3> found;  // params, arguments, input
  std::array<bool, 3> isNull{false, false, false};
  constexpr std::array<std::string_view, 3> kArgKeys = {"params", "arguments", "input"};
  name.clear();
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const std::string& k = it.key();
    if (foldIs(k, "name")) {
      // A null name counts as absent. If no other member gives one, the name stays empty and
      // parseToolCallInner goes on to the tag form.
      if (it->is_null()) continue;
      if (!it->is_string()) return false;
      name = it->get<std::string>();
      continue;
    }
    for (size_t i = 0; i < kArgKeys.size(); ++i) {
      if (!foldIs(k, kArgKeys[i])) continue;
      if (it->is_null()) {
        found[i].reset();
        isNull[i] = true;
      } else if (it->is_object()) {
        found[i] = util::Json(*it);
        isNull[i] = false;
      } else {
        return false;
      }
    }
  }
  args = util::Json::object();
  // The first filled slot wins: {"input":{"a":1},"params":{"b":2}} gives {"b":2}, but with
  // "params" null it gives {"a":1}. With no slot filled the call has an empty object, as for a
  // tool without arguments.
  for (auto& f : found) {
    if (f) {
      args = std::move(*f);
      break;
    }
  }
  return true;
}

// The value of a tag-form argument. The function-call markup says what a parameter holds:
// string="true" a text as written, string="false" a JSON value (a number, a boolean, null, an
// object, a list), read as such when it is one; without the mark, coerceJSONValue decides.
util::Json argumentValue(std::string_view tag, std::string_view value) {
  // For the value 5, string="true" gives the text "5", string="false" the number 5, and no mark
  // the text "5", since coerceJSONValue parses only objects and lists.
  const std::string mark = extractAttr(tag, "string");
  if (mark == "true") return util::Json(std::string(value));
  if (mark == "false") {
    if (auto j = util::parseJson(value)) return std::move(*j);
    return util::Json(std::string(value));
  }
  return coerceJSONValue(value);
}

// Adds one argument per closed element: <city>Rio</city><n>5</n> gives city "Rio" and n "5". A
// repeated element overwrites the earlier value. Markup inside a value is not scanned, because the
// position jumps past the closing tag.
void childScan(std::string_view text, util::Json& args) {
  size_t pos = 0;
  for (;;) {
    size_t lt = findFrom(text, "<", pos);
    if (lt == std::string_view::npos) return;
    size_t gt = findFrom(text, ">", lt + 1);
    if (gt == std::string_view::npos) return;
    std::string_view tag = text.substr(lt + 1, gt - lt - 1);
    pos = gt + 1;
    if (tag.empty() || tag[0] == '/') continue;
    size_t sp = tag.find_first_of(" \t");
    std::string_view el = tag.substr(0, sp);
    if (el.empty()) continue;
    std::string close = "</" + std::string(el) + ">";
    size_t ci = findFrom(text, close, gt + 1);
    // Without a closing tag the element is passed over, but the scan resumes just after its
    // opening tag, so elements that follow it are still found.
    if (ci == std::string_view::npos) continue;
    std::string_view value = util::trimSpace(text.substr(gt + 1, ci - gt - 1));
    // These names belong to the call's own structure. parseToolCallInner may pass the whole block
    // here, and without this test the tool's name would turn up as an argument.
    if (el != "name" && el != "params" && el != "arguments" && el != "input") {
      args[std::string(el)] = argumentValue(tag, value);
    }
    pos = ci + close.size();
  }
}

}  // namespace

// The full form carries every tool's description and schema, because a model without native tools
// learns them from this text alone. An empty list is not handled here; prepareSystemPromptForZQ
// returns before calling.
std::string injectXMLToolFormat(std::string_view system, const std::vector<ToolDef>& tools) {
  std::string out;
  out += "Você tem acesso a ferramentas. Para chamar uma ferramenta, emita EXATAMENTE este formato:\n\n";
  out += "<tool_call>\n";
  out += kExampleCall;
  out += "\n</tool_call>\n\n";
  out +=
      "Você pode emitir múltiplas chamadas no mesmo turno (uma após a outra). Pare de emitir tool_calls quando tiver "
      "a resposta final ao usuário.\n\n";
  out += "Ferramentas disponíveis:\n";
  for (const ToolDef& t : tools) {
    out += fmt::format("- {}: {}\n  schema: {}\n", t.Name, t.Description, util::dumpJsonHtmlSafe(t.InputSchema));
  }
  out += "\n---\n\n";
  out += system;
  return out;
}

std::string injectXMLToolFormatLite(std::string_view system, const std::vector<ToolDef>& tools) {
  if (tools.empty()) return std::string(system);
  std::string out;
  out +=
      "As ferramentas nativas estão disponíveis via tool_calls. Se por alguma razão você não conseguir emitir um "
      "tool_call nativo, pode emitir o formato textual abaixo como fallback (o cliente vai recuperar):\n\n";
  out += "<tool_call>\n";
  out += kExampleCall;
  out += "\n</tool_call>\n\n";
  out += "Ferramentas disponíveis: ";
  for (size_t i = 0; i < tools.size(); ++i) {
    if (i) out += ", ";
    out += tools[i].Name;
  }
  out += "\n\n---\n\n";
  out += system;
  return out;
}

// Double quotes are tried before single ones, with no space allowed around "=". A missing
// attribute and an empty one both give "", so callers can't tell them apart.
std::string extractAttr(std::string_view tag, std::string_view attribute) {
  for (char q : {'"', '\''}) {
    std::string key = std::string(attribute) + "=" + q;
    size_t i = tag.find(key);
    if (i == std::string_view::npos) continue;
    size_t start = i + key.size();
    size_t end = tag.find(q, start);
    if (end == std::string_view::npos) continue;
    return std::string(tag.substr(start, end - start));
  }
  return "";
}

std::string extractFirstTag(std::string_view text, std::string_view tag) {
  // The search leaves out ">" so that an opening tag with attributes is found too. The content is
  // returned untrimmed, and a missing, unclosed or empty element gives "".
  size_t open = text.find("<" + std::string(tag));
  if (open == std::string_view::npos) return "";
  size_t gt = findFrom(text, ">", open);
  if (gt == std::string_view::npos) return "";
  size_t close = findFrom(text, "</" + std::string(tag) + ">", gt + 1);
  if (close == std::string_view::npos) return "";
  return std::string(text.substr(gt + 1, close - gt - 1));
}

util::Json coerceJSONValue(std::string_view text) {
  std::string_view t = util::trimSpace(text);
  if (!t.empty() && (t[0] == '{' || t[0] == '[')) {
    if (auto j = util::parseJson(t)) return std::move(*j);
  }
  // Text that is not parsed goes back as it came, outer spaces included, not in its trimmed form.
  return util::Json(std::string(text));
}

std::string normalizeFunctionCallsBlocks(std::string_view input) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kMarks = {{
      {"<｜DSML｜function_calls>", "<function_calls>"},
      {"</｜DSML｜function_calls>", "</function_calls>"},
      {"<｜DSML｜invoke ", "<invoke "},
      {"<｜DSML｜invoke>", "<invoke>"},
      {"</｜DSML｜invoke>", "</invoke>"},
      {"<｜DSML｜parameter ", "<parameter "},
      {"</｜DSML｜parameter>", "</parameter>"},
  }};
  std::string text(input);
  if (text.find("｜DSML｜") != std::string::npos)
    for (auto& [from, to] : kMarks) text = util::replaceAll(text, from, to);

  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    size_t inv = findFrom(text, "<invoke", pos);
    if (inv == std::string::npos) {
      out.append(text, pos, std::string::npos);
      break;
    }
    out.append(text, pos, inv - pos);
    size_t gt = findFrom(text, ">", inv);
    if (gt == std::string::npos) {
      out.append(text, inv, std::string::npos);
      break;
    }
    // This view and the body below point into text, which must therefore stay unchanged until the
    // loop ends.
    std::string_view openTag(text.data() + inv, gt - inv + 1);
    size_t close = findFrom(text, "</invoke>", gt + 1);
    if (close == std::string::npos) break;  // an unfinished element and everything after it go
    // Moved on before the name is checked, so an element without a name is dropped from the text
    // and the loop still advances.
    pos = close + std::string_view("</invoke>").size();
    std::string name = extractAttr(openTag, "name");
    if (name.empty()) continue;
    std::string_view body(text.data() + gt + 1, close - gt - 1);
    std::string params;
    size_t bp = 0;
    for (;;) {
      size_t ps = findFrom(body, "<parameter", bp);
      if (ps == std::string_view::npos) break;
      size_t pg = findFrom(body, ">", ps);
      if (pg == std::string_view::npos) break;
      size_t pc = findFrom(body, "</parameter>", pg + 1);
      if (pc == std::string_view::npos) break;
      std::string_view ptag = body.substr(ps, pg - ps + 1);
      std::string pname = extractAttr(ptag, "name");
      bp = pc + std::string_view("</parameter>").size();
      if (pname.empty()) continue;
      // The mark of what the value is goes with it.
      std::string mark = extractAttr(ptag, "string");
      // The mark goes in the opening tag only: childScan takes the element's name up to the first
      // space and looks for a closing tag of that bare name.
      std::string open = mark == "true" || mark == "false" ? fmt::format("{} string=\"{}\"", pname, mark) : pname;
      params += fmt::format("<{}>{}</{}>", open, body.substr(pg + 1, pc - pg - 1), pname);
    }
    out += fmt::format("<tool_call><name>{}</name>{}</tool_call>", name, params);
  }
  // Wrappers of the calls, ours and another model family's, leave no trace in the text.
  for (std::string_view wrapper : {"function_calls>", "minimax:tool_call>"}) {
    if (out.find(wrapper) == std::string::npos) continue;
    out = util::replaceAll(out, "<" + std::string(wrapper), "");
    out = util::replaceAll(out, "</" + std::string(wrapper), "");
  }
  return out;
}

InnerCall parseToolCallInner(std::string_view inner) {
  InnerCall r;
  if (inner.starts_with("{")) {
    std::string name;
    util::Json args;
    // A JSON object that is malformed or has no name is not final: the tag form below still gets
    // its chance.
    if (readJsonCall(inner, name, args) && !name.empty()) {
      r.ok = true;
      r.name = std::move(name);
      r.args = std::move(args);
      return r;
    }
  }
  r.name = extractFirstTag(inner, "name");
  if (r.name.empty()) return r;
  r.ok = true;
  for (std::string_view key : {"params", "arguments", "input"}) {
    std::string sub = extractFirstTag(inner, key);
    // An empty wrapper is skipped in favour of the next key. The first one with content settles
    // the arguments, either as a JSON object, whose numbers keep their type, or as child elements.
    if (sub.empty()) continue;
    std::string_view t = util::trimSpace(sub);
    if (t.starts_with("{")) {
      if (auto j = util::parseJson(t); j && j->is_object()) {
        r.args = std::move(*j);
        return r;
      }
    }
    childScan(sub, r.args);
    return r;
  }
  // With no wrapper the arguments stand beside the name, as in the blocks
  // normalizeFunctionCallsBlocks writes.
  childScan(inner, r.args);
  return r;
}

// For example, Hi <tool_call>{"name":"ls"}</tool_call> bye leaves the text "Hi  bye" and one call,
// ls, with empty arguments. Repeated calls are kept here; NormalizeToolResponse removes them.
ParsedToolCalls parseXMLToolCalls(std::string_view input) {
  ParsedToolCalls r;
  std::string text = normalizeFunctionCallsBlocks(input);
  size_t pos = 0;
  int next = 0;
  for (;;) {
    size_t open = findFrom(text, kOpenTag, pos);
    if (open == std::string::npos) {
      r.text.append(text, pos, std::string::npos);
      break;
    }
    r.text.append(text, pos, open - pos);
    size_t close = findFrom(text, kCloseTag, open + kOpenTag.size());
    if (close == std::string::npos) break;  // an unterminated block and all after it are dropped
    std::string_view inner =
        util::trimSpace(std::string_view(text).substr(open + kOpenTag.size(), close - open - kOpenTag.size()));
    InnerCall c = parseToolCallInner(inner);
    // The number advances only for a block that parsed, so ids run 0, 1, 2 without gaps. They
    // start again at 0 for each input and are unique only within one answer.
    if (c.ok) r.calls.push_back(types::ToolCall{fmt::format("toolu_zq_xml_{}", next++), c.name, std::move(c.args)});
    pos = close + kCloseTag.size();
  }
  return r;
}

}  // namespace solvaren::llm
