// Shared pieces of the subagent tests: a scratch home and project folder, definition folders
// written on disk, a reporter that records every report, and clearing steps that answer alike.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "subagents/fast_executor.h"
#include "subagents/subagent.h"
#include "support/scratch.h"
#include "util/files.h"

namespace solvaren::subagents::testing {

// Records reports as "progress|<id>|<percent>|<text>", "action|<id>|<text>",
// "complete|<id>|<output>", "error|<id>|<error>".
class RecordingReporter : public EventReporter {
 public:
  void ReportAction(const std::string& id, const std::string& text) override { add("action|" + id + "|" + text); }
  void ReportComplete(const std::string& id, const std::string& output) override {
    add("complete|" + id + "|" + output);
  }
  void ReportError(const std::string& id, const util::Error& error) override { add("error|" + id + "|" + error.message); }
  void ReportProgress(const std::string& id, int percent, const std::string& text) override {
    add("progress|" + id + "|" + std::to_string(percent) + "|" + text);
  }
  std::vector<std::string> all() const {
    std::lock_guard lk(mu);
    return lines;
  }
  // The reports with the id left out ("progress|5|Agent explorer started").
  std::vector<std::string> withoutIDs() const {
    std::vector<std::string> out;
    for (const auto& l : all()) {
      auto a = l.find('|');
      auto b = l.find('|', a + 1);
      out.push_back(l.substr(0, a) + l.substr(b));
    }
    return out;
  }

 private:
  void add(std::string line) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(line));
  }
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

// A clearing step that gives every call the same verdict and counts what it was asked.
struct FixedClearing {
  agent::Clearance verdict;
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  ClearCall fn() const {
    return [v = verdict, asked = asked, mu = mu](const types::ToolCall& call, const util::Context&, const Subagent&) {
      std::lock_guard lk(*mu);
      asked->push_back(call.Name);
      return v;
    };
  }
};

inline FixedClearing allowAll() { return FixedClearing{agent::Clearance{}}; }

// A scratch HOME (so personal definitions and the history never touch the machine's) and a
// project folder inside it.
class SubagentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project = home.dir.path + "/proj";
    util::mkdirAll(project).value();
  }
  // Writes <root>/.solvaren/subagents/<folder>/SUBAGENT.yaml, or the personal one.
  void writeDefinition(const std::string& folder, const std::string& yaml, bool personal = false) {
    const std::string root = personal ? home.dir.path + "/.solvaren/subagents" : project + "/.solvaren/subagents";
    util::mkdirAll(root + "/" + folder).value();
    util::atomicWrite(root + "/" + folder + "/SUBAGENT.yaml", yaml).value();
  }
  std::string historyFile() const { return home.dir.path + "/.solvaren/projects/proj/subagents_history.json"; }

  solvaren::testing::ScratchHome home;
  std::string project;
};

}  // namespace solvaren::subagents::testing
