// An observer for the probe's runs: keeps each activity as an "EVENT type|status|message|detail"
// line for printing at the end, and answers approvals from a fixed plan, then with a fallback.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "agent/observer.h"

namespace solvaren::probe {

class EventLines : public agent::Observer {
 public:
  // answers[i] is the answer to the i-th approval asked; later ones get fallback.
  explicit EventLines(bool fallback, std::vector<bool> answers = {})
      : answers_(std::move(answers)), fallback_(fallback) {}
  void Heartbeat() override {}
  void OnAction(const agent::ActionEvent&) override {}
  void OnActivity(const agent::ActivityType& type, const agent::ActivityStatus& status, const std::string& message,
                  const std::string& detail) override {
    std::lock_guard lk(mu_);
    lines_.push_back("EVENT " + type + "|" + status + "|" + message + "|" + detail);
  }
  void OnDiff(const agent::DiffEvent&) override {}
  void OnProgress(const agent::ProgressEvent&) override {}
  void OnTaskEvent(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&,
                   const std::string&) override {}
  void OnToolResult(const std::string&, bool, const std::string&, const std::string&, util::Duration) override {}
  bool RequestApproval(const std::string&, const std::string&, const std::string&) override {
    std::lock_guard lk(mu_);
    if (next_ < answers_.size()) return answers_[next_++];
    return fallback_;
  }
  // Prints the lines kept so far to standard output, one per line.
  void print() {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_) std::printf("%s\n", l.c_str());
  }

 private:
  std::mutex mu_;  // guards everything below
  std::vector<std::string> lines_;
  std::vector<bool> answers_;
  size_t next_ = 0;
  const bool fallback_;
};

}  // namespace solvaren::probe
