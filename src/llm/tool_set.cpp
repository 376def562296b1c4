#include "llm/client.h"

namespace solvaren::llm {

ToolSet::ToolSet(std::vector<ToolDef> defs) : shared_(std::make_shared<Shared>()) {
  shared_->defs = std::move(defs);
}

std::string_view ToolSet::text(std::string_view key,
                               const std::function<std::string(const std::vector<ToolDef>&)>& make) const {
  {
    std::lock_guard lk(shared_->mu);
    if (auto it = shared_->texts.find(key); it != shared_->texts.end()) return it->second;
  }
  std::string made = make(shared_->defs);
  std::lock_guard lk(shared_->mu);
  // Another thread may have written it meanwhile: the one kept first stays.
  return shared_->texts.emplace(std::string(key), std::move(made)).first->second;
}

}  // namespace solvaren::llm
