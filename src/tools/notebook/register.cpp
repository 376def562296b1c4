/*
 * Declares the three notebook tools to the sink, each with its call names, parameter keys, traits
 * and paths. The targets listed under params are the names the Execute methods look up, so a
 * target renamed here must be renamed there as well. The fields are designated initializers, which
 * C++ accepts only in the order the spec type declares them.
 */
#include "tools/notebook/register.h"

#include "tools/notebook/notebook_tools.h"
#include "tools/tool_spec.h"

namespace solvaren::tools::notebook {

using namespace use;

void registerTools(ToolSink& tools) {
  // Shared by the three tools, so a path given under one of these keys ends up as path, the name
  // requiredPath reads. The views point at string literals and stay valid after this function
  // returns.
  const std::vector<std::string_view> notebookKeys = {"path", "file_path", "notebook"};
  // Concurrent and read-only hold because Execute only loads the file into a local model and
  // formats it.
  tools.add<NotebookReadTool>({
      .name = "NotebookRead",
      .description = "Lê notebook Jupyter (.ipynb) e retorna conteúdo formatado com cells numeradas e outputs",
      .traits = {.concurrent = Answer::Yes, .readOnly = Answer::Yes, .deferrable = true},
      .forms = {{"NotebookRead", kCall | kClassify | kParallel}, {"notebook_read", kCall}},
      .call = {.step = CallStep::Registry,
               .params = {{.target = "path", .keys = notebookKeys}},
               .activity = {"reading", "notebook", "path"}},
      .classification = Classification{.action = "read", .targetKeys = {"path", "file_path", "file"}},
      .paths = {{"path", "read"}},
      .planSafe = true,
      .offer = SchemaOffer::Deferred,
  });
  // The value for kernel may also come under language; Execute stores it as the kernelspec name.
  tools.add<NotebookWriteTool>({
      .name = "NotebookWrite",
      .description = "Cria notebook Jupyter (.ipynb) com cells definidas",
      .traits = {.concurrent = Answer::No, .readOnly = Answer::No, .deferrable = true},
      .forms = {{"NotebookWrite", kCall}, {"notebook_write", kCall}},
      .call = {.step = CallStep::Registry,
               .params = {{.target = "path", .keys = notebookKeys},
                          {.target = "cells", .keys = {"cells"}, .rule = ParamRule::CopyOrNull},
                          {.target = "kernel", .keys = {"kernel", "language"}}},
               .activity = {"writing", "notebook", "path"}},
      .paths = {{"path", "write"}},
      .offer = SchemaOffer::Deferred,
      .quiet = {{"cells", "the cells written into the notebook shown"}},
  });
  // An edit loads the whole file, changes one cell and writes everything back. Two overlapping
  // edits of one notebook could each start from the same cells, and the later write would drop the
  // earlier change, hence concurrent is No.
  tools.add<NotebookEditTool>({
      .name = "NotebookEdit",
      .description = "Edita cell individual de notebook Jupyter (.ipynb): replace, insert ou delete",
      .traits = {.concurrent = Answer::No, .readOnly = Answer::No, .deferrable = true},
      .forms = {{"NotebookEdit", kCall | kClassify}, {"notebook_edit", kCall}},
      .call = {.step = CallStep::Registry,
               .params = {{.target = "path", .keys = notebookKeys},
                          {.target = "cell_number", .keys = {"cell_number"}, .rule = ParamRule::CopyOrNull},
                          {.target = "edit_mode", .keys = {"edit_mode", "mode"}},
                          {.target = "cell_type", .keys = {"cell_type", "type"}},
                          {.target = "new_source", .keys = {"new_source", "source", "content"}}},
               .activity = {"writing", "notebook", "path"}},
      .classification = Classification{.action = "write", .targetKeys = {"path", "file_path", "file"}},
      .paths = {{"path", "write"}},
      .offer = SchemaOffer::Deferred,
      .quiet = {{"new_source", "the cell's new text in the notebook shown"}},
  });
}

}  // namespace solvaren::tools::notebook
