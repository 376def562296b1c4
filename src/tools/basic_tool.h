// A common base for tools whose traits are fixed: the name, description and trait answers come
// from the tool's built-in ToolSpec (tools/spec.h) and the usage guide from the guides table, so
// each tool only writes Execute.
#pragma once

#include <string>
#include <string_view>

#include "tools/guides.h"
#include "tools/tool_spec.h"
#include "tools/tool.h"

namespace solvaren::tools {

class BasicTool : public Tool,
                  public ConcurrencyChecker,
                  public ReadOnlyChecker,
                  public Deferrable,
                  public PromptProvider {
 public:
  // name: the tool's own, which has a built-in ToolSpec.
  explicit BasicTool(std::string_view name) : spec_(builtinSpec(name)) {}

  std::string Name() const override { return std::string(spec_.name); }
  std::string Description() const override { return std::string(spec_.description); }
  bool IsConcurrencySafe(const Params&) const override { return spec_.traits.concurrent == Answer::Yes; }
  bool IsReadOnly(const Params&) const override { return spec_.traits.readOnly == Answer::Yes; }
  bool ShouldDefer() const override { return spec_.traits.deferrable; }
  // "" for a tool without a guide, which the registry then leaves out.
  std::string LongPrompt() const override { return toolGuide(spec_.name); }

 private:
  const ToolSpec& spec_;
};

}  // namespace solvaren::tools
