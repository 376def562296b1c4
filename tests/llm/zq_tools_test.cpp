#include <gtest/gtest.h>

#include "llm/zq_normalize.h"
#include "llm/zq_xml_tools.h"

namespace solvaren::llm {
namespace {

using util::Json;

std::vector<ToolDef> twoTools() {
  return {{"Read", "Reads a file", {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}},
          {"Grep", "Searches <text>", Json::object()}};
}

TEST(Injection, FullFormTeachesTheFormatWithSchemas) {
  std::string p = injectXMLToolFormat("SYSTEM", twoTools());
  const std::string head =
      "Você tem acesso a ferramentas. Para chamar uma ferramenta, emita EXATAMENTE este formato:\n\n";
  EXPECT_EQ(head.size(), 92u);
  ASSERT_TRUE(p.starts_with(head + "<tool_call>\n{\"name\":\"NOME_DA_FERRAMENTA\",\"params\":{\"chave\":\"valor\"}}\n"
                                   "</tool_call>\n\n"));
  EXPECT_NE(p.find("- Read: Reads a file\n  schema: "
                   "{\"properties\":{\"path\":{\"type\":\"string\"}},\"type\":\"object\"}\n"),
            std::string::npos);
  EXPECT_NE(p.find("- Grep: Searches <text>\n  schema: {}\n"), std::string::npos);
  EXPECT_TRUE(p.ends_with("\n---\n\nSYSTEM"));
}

TEST(Injection, LiteFormListsNamesOnly) {
  std::string p = injectXMLToolFormatLite("SYS", twoTools());
  EXPECT_TRUE(p.starts_with("As ferramentas nativas estão disponíveis via tool_calls."));
  EXPECT_TRUE(p.ends_with("Ferramentas disponíveis: Read, Grep\n\n---\n\nSYS"));
  EXPECT_EQ(p.find("schema"), std::string::npos);
  EXPECT_EQ(injectXMLToolFormatLite("SYS", {}), "SYS");
  // The row decides: native tools get the short form, the rest (and unknown models) the full one.
  EXPECT_EQ(prepareSystemPromptForZQ("zq-fast", "S", twoTools()), injectXMLToolFormatLite("S", twoTools()));
  EXPECT_EQ(prepareSystemPromptForZQ("zq-r1", "S", twoTools()), injectXMLToolFormat("S", twoTools()));
  EXPECT_EQ(prepareSystemPromptForZQ("other", "S", twoTools()), injectXMLToolFormat("S", twoTools()));
  EXPECT_EQ(prepareSystemPromptForZQ("zq-r1", "S", {}), "S");
}

TEST(StreamFilter, HoldsASplitOpeningMarkerAndReleasesTheRest) {
  streamFilter f;
  // Only what could still become an opening marker waits.
  EXPECT_EQ(f.Push("Vou ler o arquivo. <tool_"), "Vou ler o arquivo. ");
  EXPECT_EQ(f.pendingText(), "<tool_");
  EXPECT_EQ(f.Push("call>{\"name\":\"Read\",\"params\":{}}</tool_call> Pronto."), " Pronto.");
  EXPECT_EQ(f.Flush(), "");
}

// A word is shown as it comes: the first word of an answer is not held back behind the next ones.
TEST(StreamFilter, TextIsShownAtOnceButForAPossibleMarkerStart) {
  struct Case {
    std::string chunk, shown, held;
  } cases[] = {
      {"Primeira", "Primeira", ""},
      {"12345678901234567890", "12345678901234567890", ""},
      {"se a < b então", "se a < b então", ""},
      {"a <", "a ", "<"},
      {"veja <invoke", "veja ", "<invoke"},
      {"x <minimax:tool", "x ", "<minimax:tool"},
      // The marker's wide bar split inside its bytes is held whole.
      {"€ ok <\xef\xbd", "€ ok ", "<\xef\xbd"},
      {"<fun", "", "<fun"},
      {"<b>negrito</b>", "<b>negrito</b>", ""},
  };
  for (const auto& c : cases) {
    streamFilter f;
    EXPECT_EQ(f.Push(c.chunk), c.shown) << c.chunk;
    EXPECT_EQ(f.pendingText(), c.held) << c.chunk;
    EXPECT_EQ(f.Flush(), c.held) << c.chunk;
  }
  // Held text that turns out to be no marker is shown with what follows it.
  streamFilter g;
  EXPECT_EQ(g.Push("a <in"), "a ");
  EXPECT_EQ(g.Push("put>"), "<input>");
  EXPECT_EQ(g.Push(""), "");
}

TEST(StreamFilter, UnclosedBlockIsDiscarded) {
  streamFilter f;
  std::string shown = f.Push("Antes do bloco, um texto longo o bastante. <tool_call>{\"name\":\"Read\"");
  shown += f.Push(" ainda dentro");
  EXPECT_EQ(shown, "Antes do bloco, um texto longo o bastante. ");
  EXPECT_TRUE(f.insideBlock());
  EXPECT_EQ(f.Flush(), "");
}

TEST(StreamFilter, HidesFunctionCallMarkup) {
  streamFilter f;
  std::string shown = f.Push("ok <｜DSML｜function_calls><｜DSML｜invoke name=\"Read\"></｜DSML｜invoke>");
  shown += f.Push("</｜DSML｜function_calls> fim");
  shown += f.Flush();
  EXPECT_EQ(shown, "ok  fim");
}

TEST(ParseXMLToolCalls, JsonBlocksAndVariants) {
  auto r = parseXMLToolCalls(
      "a<tool_call>\n{\"name\":\"Read\",\"params\":{\"path\":\"x.go\"}}\n</tool_call>b"
      "<tool_call>garbage</tool_call>"
      "<tool_call>{\"Name\":\"Grep\",\"arguments\":{\"pattern\":\"p\"}}</tool_call>c");
  ASSERT_EQ(r.calls.size(), 2u);
  EXPECT_EQ(r.calls[0].ID, "toolu_zq_xml_0");
  EXPECT_EQ(r.calls[0].Params, (Json{{"path", "x.go"}}));
  EXPECT_EQ(r.calls[1].ID, "toolu_zq_xml_1");
  EXPECT_EQ(r.calls[1].Name, "Grep");
  EXPECT_EQ(r.calls[1].Params, (Json{{"pattern", "p"}}));
  EXPECT_EQ(r.text, "abc");
}

TEST(ParseXMLToolCalls, TagFormKeepsTextValuesAndDecodesArrays) {
  auto r = parseXMLToolCalls("<tool_call><name>Grep</name><pattern>fo+</pattern><limit>5</limit>"
                             "<paths>[\"a\",\"b\"]</paths></tool_call>");
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].Params, (Json{{"pattern", "fo+"}, {"limit", "5"}, {"paths", {"a", "b"}}}));
}

TEST(ParseXMLToolCalls, FunctionCallMarkupWithAndWithoutTheMark) {
  for (std::string text : {std::string("x<function_calls><invoke name=\"Read\"><parameter name=\"path\">main.go"
                                       "</parameter></invoke></function_calls>y"),
                           std::string("x<｜DSML｜function_calls><｜DSML｜invoke name=\"Read\"><｜DSML｜parameter "
                                       "name=\"path\">main.go</｜DSML｜parameter></｜DSML｜invoke></"
                                       "｜DSML｜function_calls>y")}) {
    auto r = parseXMLToolCalls(text);
    ASSERT_EQ(r.calls.size(), 1u) << text;
    EXPECT_EQ(r.calls[0].Name, "Read");
    EXPECT_EQ(r.calls[0].Params, (Json{{"path", "main.go"}}));
    EXPECT_EQ(r.text, "xy");
  }
}

// A parameter marked string="false" holds a JSON value; one marked string="true" a text as it
// stands; what is marked as JSON but is none stays text.
TEST(ParseXMLToolCalls, MarkedParametersKeepTheKindTheyAreMarkedWith) {
  struct Case {
    std::string mark, value;
    Json want;
  } cases[] = {
      {"false", "42", 42},          {"false", "2.5", 2.5},        {"false", "true", true},
      {"false", "null", nullptr},   {"false", "{\"a\":1}", Json{{"a", 1}}}, {"false", "*.go", "*.go"},
      {"true", "42", "42"},         {"true", "[1]", "[1]"},       {"", "42", "42"},
      {"", "[1]", Json::array({1})},
  };
  for (const Case& c : cases) {
    std::string attr = c.mark.empty() ? "" : " string=\"" + c.mark + "\"";
    auto r = parseXMLToolCalls("<｜DSML｜function_calls><｜DSML｜invoke name=\"Grep\"><｜DSML｜parameter name=\"v\"" + attr +
                               ">" + c.value + "</｜DSML｜parameter></｜DSML｜invoke></｜DSML｜function_calls>");
    ASSERT_EQ(r.calls.size(), 1u) << c.mark << " " << c.value;
    EXPECT_EQ(r.calls[0].Params, (Json{{"v", c.want}})) << c.mark << " " << c.value;
    EXPECT_EQ(r.text, "");
  }
}

// Another model family wraps its calls in <minimax:tool_call>: the call is taken, the wrapper
// neither stays in the answer nor shows while it streams.
TEST(ParseXMLToolCalls, AnotherFamilysWrapperLeavesNoTrace) {
  const std::string answer =
      "Vou ler.\n<minimax:tool_call>\n<invoke name=\"Read\">\n<parameter name=\"path\">a.go</parameter>\n"
      "</invoke>\n</minimax:tool_call>\nPronto.";
  auto r = parseXMLToolCalls(answer);
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].Params, (Json{{"path", "a.go"}}));
  EXPECT_EQ(r.text, "Vou ler.\n\n\n\nPronto.");
  streamFilter f;
  std::string shown;
  for (size_t i = 0; i < answer.size(); i += 7) shown += f.Push(answer.substr(i, 7));
  shown += f.Flush();
  EXPECT_EQ(shown, "Vou ler.\n\nPronto.");
}

TEST(ParseXMLToolCalls, MalformedMarkupDegrades) {
  // Unterminated block: it and everything after it leave the text, no call.
  auto a = parseXMLToolCalls("keep <tool_call>{\"name\":\"Read\"} and this");
  EXPECT_TRUE(a.calls.empty());
  EXPECT_EQ(a.text, "keep ");
  // An invoke without its end: the text ends before it.
  auto b = parseXMLToolCalls("keep <invoke name=\"Read\">x");
  EXPECT_TRUE(b.calls.empty());
  EXPECT_EQ(b.text, "keep ");
  // Empty block, or a JSON object without a name: no call, no trace.
  auto c = parseXMLToolCalls("<tool_call> </tool_call>z<tool_call>{\"params\":{}}</tool_call>");
  EXPECT_TRUE(c.calls.empty());
  EXPECT_EQ(c.text, "z");
  // A params parameter holding JSON becomes the whole argument map; a name parameter is dropped.
  auto d = parseXMLToolCalls("<invoke name=\"Edit\"><parameter name=\"params\">{\"a\":1}</parameter>"
                             "<parameter name=\"other\">x</parameter></invoke>");
  ASSERT_EQ(d.calls.size(), 1u);
  EXPECT_EQ(d.calls[0].Params, (Json{{"a", 1}}));
}

TEST(NormalizeToolResponse, MergesWithoutDuplicatesAndSetsTheStopReason) {
  ToolResponse r;
  r.Text = "a<tool_call>{\"name\":\"Read\",\"params\":{\"path\":\"x\"}}</tool_call>"
           "<tool_call>{\"name\":\"Read\",\"params\":{\"path\":\"x\"}}</tool_call>"
           "<tool_call>{\"name\":\"Grep\",\"params\":{\"q\":\"y\"}}</tool_call>";
  r.ToolCalls.push_back({"native", "Grep", {{"q", "y"}}});
  r.StopReason = "max_tokens";
  NormalizeToolResponse("zq-fast", &r);
  EXPECT_EQ(r.Text, "a");
  ASSERT_EQ(r.ToolCalls.size(), 2u);
  EXPECT_EQ(r.ToolCalls[0].ID, "native");
  EXPECT_EQ(r.ToolCalls[1].Name, "Read");
  EXPECT_EQ(r.StopReason, "tool_use");

  ToolResponse plain;
  plain.Text = "just text";
  NormalizeToolResponse("zq-fast", &plain);
  EXPECT_EQ(plain.StopReason, "end_turn");
  NormalizeToolResponse("zq-fast", nullptr);
}

TEST(ToolCallSignature, SortsKeys) {
  EXPECT_EQ(toolCallSignature("Read", Json{{"b", 2}, {"a", "x"}}), "Read|a=\"x\";b=2;");
  EXPECT_EQ(toolCallSignature("Ls", Json::object()), "Ls|");
}

}  // namespace
}  // namespace solvaren::llm
