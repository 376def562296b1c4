/*
 * Checks that a new registry holds working tools whose descriptions, traits and guides agree with
 * what is fixed for them, and that calls made through the registry reach the files. The first test
 * compares each listed tool with builtinSpec(); the second writes, edits and reads one file in
 * that order, each step relying on the one before.
 */
#include <gtest/gtest.h>

#include "tools/file_test_support.h"
#include "tools/registry.h"

namespace solvaren::tools {
namespace {

using testing::FileSandbox;

const char* const kFamilyTools[] = {"Read",  "Create", "Write", "Append",     "Edit",      "MultiEdit", "Stat",
                                    "Move",  "Copy",   "Delete", "Mkdir",     "Tail",      "BatchWrite", "TodoWrite",
                                    "LS",    "Grep",   "Glob",  "Find",       "Explore",   "Execute",   "BashOutput",
                                    "KillProcess"};

TEST(FileToolsRegistry, RealToolsWithTheirFixedTraitsAndGuides) {
  auto registry = NewRegistry();
  auto guides = registry->CollectLongPrompts();
  for (const char* name : kFamilyTools) {
    Tool* tool = registry->Get(name);
    ASSERT_NE(tool, nullptr) << name;
    const ToolSpec& spec = builtinSpec(name);
    EXPECT_EQ(tool->Description(), spec.description) << name;
    // ByCommand means that the answer depends on the parameters, so an empty object has no fixed
    // answer to compare with.
    if (spec.traits.concurrent != Answer::ByCommand) {
      EXPECT_EQ(isConcurrencySafe(*tool, util::Json::object()), spec.traits.concurrent == Answer::Yes) << name;
    }
    if (auto* ro = dynamic_cast<ReadOnlyChecker*>(tool); ro && spec.traits.readOnly != Answer::ByCommand) {
      EXPECT_EQ(ro->IsReadOnly(util::Json::object()), spec.traits.readOnly == Answer::Yes) << name;
    }
    EXPECT_EQ(shouldDefer(*tool), spec.traits.deferrable) << name;
    // A stand-in would answer every call with "not available"; a real tool checks its input.
    auto r = tool->Execute(util::Context::background(), util::Json::object());
    // A call without parameters may fail outright, which is accepted here; only a Result that came
    // back is searched for the text.
    if (r) {
      EXPECT_EQ(r->Error.find("not available"), std::string::npos) << name;
    }
    bool guided = std::string_view(name) != "TodoWrite";
    EXPECT_EQ(guides.contains(name), guided) << name;
    if (guided) {
      EXPECT_TRUE(guides[name].starts_with(std::string("## ") + name + " ")) << name;
    }
  }
  // dynamic_cast of a null pointer gives null, so the assertion below catches a tool that is not
  // registered as well as one that is no DestructiveChecker.
  for (const char* name : {"Delete", "KillProcess"}) {
    auto* destructive = dynamic_cast<DestructiveChecker*>(registry->Get(name));
    ASSERT_NE(destructive, nullptr) << name;
    EXPECT_TRUE(destructive->IsDestructive(util::Json::object())) << name;
  }
}

TEST(FileToolsRegistry, CallsThroughTheDoor) {
  FileSandbox sb;
  auto registry = NewRegistry();
  registry->SetWorkspaceRoot(sb.dir);
  // The content is 11 bytes: 6 for alpha and 5 for beta, each with its newline.
  Params write = {{"path", "notes/a.txt"}, {"content", "alpha\nbeta\n"}};
  auto w = registry->Execute(util::Context::background(), "Write", write);
  ASSERT_TRUE(w);
  // The registry hands the tool the place the path names in the project.
  EXPECT_EQ(w->Output, "File written: " + sb.dir + "/notes/a.txt (11 bytes)");
  Params edit = {{"path", "notes/a.txt"}, {"old_str", "beta"}, {"new_str", "gamma"}};
  EXPECT_TRUE(registry->Execute(util::Context::background(), "Edit", edit)->Success);
  Params read = {{"path", "notes/a.txt"}};
  // The edited file still ends in a newline, which Read leaves out of its output.
  EXPECT_EQ(registry->Execute(util::Context::background(), "Read", read)->Output, "alpha\ngamma");
  Params missing;
  auto noPattern = registry->Execute(util::Context::background(), "Grep", missing);
  ASSERT_FALSE(noPattern);
  EXPECT_EQ(noPattern.error().message, "pattern is required");
}

}  // namespace
}  // namespace solvaren::tools
