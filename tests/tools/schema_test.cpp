#include "tools/schema.h"

#include <gtest/gtest.h>

namespace solvaren::tools {
namespace {

TEST(SchemaTest, FortyTwoSchemasInOrder) {
  const std::vector<std::string> names = {
      "Read",          "Write",        "Create",        "Edit",         "MultiEdit",  "Glob",      "Grep",
      "LS",            "Find",         "Explore",       "Execute",      "Append",     "Delete",    "Move",
      "Copy",          "Mkdir",        "Stat",          "Tail",         "WebSearch",  "WebFetch",  "BashOutput",
      "KillProcess",   "NotebookRead", "NotebookWrite", "NotebookEdit", "TodoWrite",  "Task",      "AskUser",
      "DeliverPlan",   "ToolSearch",   "Sleep",         "TaskCreate",   "TaskUpdate", "TaskGet",   "TaskList",
      "TaskStop",      "TaskOutput",   "EnterPlanMode", "ExitPlanMode", "EnterWorktree", "ExitWorktree",
      "SendMessage"};
  auto list = toolSchemas();
  ASSERT_EQ(list.size(), names.size());
  size_t withRequired = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].Name, names[i]);
    const auto& p = list[i].Parameters;
    EXPECT_EQ(p["type"], "object");
    ASSERT_TRUE(p["properties"].is_object());
    if (p.contains("required")) {
      ++withRequired;
      EXPECT_FALSE(p["required"].empty()) << names[i];
    }
    for (auto& [key, param] : p["properties"].items()) {
      EXPECT_TRUE(param.contains("type") && param.contains("description")) << names[i] << "." << key;
      EXPECT_EQ(param.contains("items"), param["type"] == "array") << names[i] << "." << key;
    }
  }
  EXPECT_EQ(withRequired, 34u);
}

TEST(SchemaTest, WrittenFormSortsKeysAtEveryDepth) {
  auto list = toolSchemas();
  auto find = [&](std::string_view n) {
    for (auto& s : list)
      if (s.Name == n) return s;
    return ToolSchema{};
  };
  EXPECT_EQ(util::dumpJson(toJson(find("Stat"))),
            R"({"name":"Stat","description":"Get file info: size, permissions, type, and optional hash.",)"
            R"("input_schema":{"properties":{"path":{"description":"File path","type":"string"}},)"
            R"("required":["path"],"type":"object"}})");
  EXPECT_EQ(util::dumpJson(find("TaskList").Parameters), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(util::dumpJson(find("MultiEdit").Parameters["properties"]["edits"]["items"]),
            R"({"additionalProperties":false,"properties":{"new_str":{"description":"Replacement text","type":"string"},)"
            R"("old_str":{"description":"Exact text to find","type":"string"}},"required":["old_str","new_str"],)"
            R"("type":"object"})");
  EXPECT_EQ(util::dumpJson(find("NotebookWrite").Parameters["properties"]["cells"]["items"]),
            R"({"properties":{"source":{"description":"Cell content","type":"string"},)"
            R"("type":{"description":"Cell type: code or markdown","type":"string"}},"required":["type","source"],)"
            R"("type":"object"})");
  auto exec = find("Execute").Parameters;
  EXPECT_EQ(exec["properties"].size(), 6u);
  EXPECT_FALSE(exec.contains("required"));
  EXPECT_EQ(util::dumpJson(exec["properties"]["args"]["items"]), R"({"type":"string"})");
  EXPECT_EQ(find("Sleep").Parameters["properties"]["seconds"]["type"], "number");
}

TEST(SchemaTest, TextsSayWhatTheToolsDo) {
  auto list = toolSchemas();
  auto prop = [&](std::string_view tool, const char* param) {
    for (auto& s : list)
      if (s.Name == tool) return s.Parameters["properties"][param]["description"].get<std::string>();
    return std::string();
  };
  EXPECT_EQ(prop("Execute", "timeout"), "Timeout in seconds");
  EXPECT_EQ(prop("NotebookEdit", "cell_number"), "Cell number (0-based)");
  EXPECT_EQ(prop("Tail", "lines"), "Number of lines (default 50)");
  EXPECT_EQ(prop("Read", "offset"), "Number of lines to skip before reading (default 0)");
}

TEST(SchemaTest, CallsShareNoMaps) {
  auto a = toolSchemas();
  auto b = toolSchemas();
  a[0].Parameters["properties"]["path"]["description"] = "changed";
  EXPECT_EQ(b[0].Parameters["properties"]["path"]["description"], "Absolute file path to read");
  EXPECT_EQ(toolSchemas()[0].Parameters, b[0].Parameters);
}

}  // namespace
}  // namespace solvaren::tools
