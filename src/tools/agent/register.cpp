/*
 * Describes four engine-handled calls to the tool sink; nothing runs here. Task and CoreSkill also
 * list the names they may be called by and map argument names onto fixed targets, while AskUser
 * and DeliverPlan are declared with a schema offer instead.
 */
#include "tools/agent/register.h"

#include "tools/tool_spec.h"

namespace solvaren::tools::agent {

using namespace use;

void registerTools(ToolSink& tools) {
  // Five spellings lead to one entry, each with the same flags. Several keys feed one target, so a
  // call giving "agent_type" and "prompt" fills type and task. The types in the missing-parameter
  // text are hints: this table does not restrict the value to them.
  tools.add({
      .name = "Task",
      .engineHandled = true,
      .forms = {{"Task", kCall | kParallel},
                {"Agent", kCall | kParallel},
                {"agent", kCall | kParallel},
                {"Subagent", kCall | kParallel},
                {"subagent", kCall | kParallel}},
      .call = {.step = CallStep::Subagent,
               .params = {{.target = "type",
                           .keys = {"type", "agent_type", "agent"},
                           .rule = ParamRule::Required,
                           .missing = "Task requires 'type' param (explorer, analyzer, reviewer)"},
                          {.target = "task",
                           .keys = {"task", "description", "prompt", "query"},
                           .rule = ParamRule::Required,
                           .missing = "Task requires 'task' param with the sub-task description"},
                          {.target = "context", .keys = {"context", "file_content"}}},
               .activity = {"thinking", "subagent", ""}},
  });
  tools.add({.name = "AskUser", .engineHandled = true, .offer = SchemaOffer::Core});
  // The quiet key must match the argument's name, because approvalText compares the two to leave
  // the plan's text out of the approval line.
  tools.add({.name = "DeliverPlan",
             .engineHandled = true,
             .planSafe = true,
             .offer = SchemaOffer::Core,
             .quiet = {{"plan", "the plan's text, handed to the user for review; nothing runs"}}});
  // Unlike Task, these forms carry no kParallel. Only skill is marked required; prompt and
  // framework have no missing text.
  tools.add({
      .name = "CoreSkill",
      .engineHandled = true,
      .forms = {{"CoreSkill", kCall}, {"core_skill", kCall}},
      .call = {.step = CallStep::CoreSkill,
               .params = {{.target = "skill",
                           .keys = {"skill", "name"},
                           .rule = ParamRule::Required,
                           .missing = "CoreSkill requires 'skill' param (e.g. 'strategy', 'ppt/categories')"},
                          {.target = "prompt", .keys = {"prompt", "query", "input"}},
                          {.target = "framework", .keys = {"framework"}}},
               .activity = {"thinking", "core-skill", "skill"}},
  });
}

}  // namespace solvaren::tools::agent
