// A common base for the file and search tools: the fixed trait answers every such tool declares
// (parallel-safe, read-only, deferrable) and its usage guide, so each tool only writes Execute.
#pragma once

#include <string>
#include <string_view>

#include "tools/guides.h"
#include "tools/tool.h"

namespace solvaren::tools::files {

struct FixedTraits {
  bool concurrencySafe = false;
  bool readOnly = false;
  bool deferrable = false;
};

class BasicTool : public Tool,
                  public ConcurrencyChecker,
                  public ReadOnlyChecker,
                  public Deferrable,
                  public PromptProvider {
 public:
  BasicTool(std::string_view name, std::string_view description, FixedTraits traits)
      : name_(name), description_(description), traits_(traits) {}

  std::string Name() const override { return name_; }
  std::string Description() const override { return description_; }
  bool IsConcurrencySafe(const Params&) const override { return traits_.concurrencySafe; }
  bool IsReadOnly(const Params&) const override { return traits_.readOnly; }
  bool ShouldDefer() const override { return traits_.deferrable; }
  // "" for a tool without a guide, which the registry then leaves out.
  std::string LongPrompt() const override { return toolGuide(name_); }

 private:
  std::string name_;
  std::string description_;
  FixedTraits traits_;
};

}  // namespace solvaren::tools::files
