/*
 * Declares the file tools to a ToolSink, one entry for each tool class. An entry ties the class to
 * its names, the parameter spellings it accepts, the places it touches and how its calls are
 * classified, signed and reported. The constants and helpers at the top hold what several entries
 * share, so a change to one of them reaches every entry that uses it. Nothing is executed here:
 * registerTools only hands the table over, in the order written.
 */
#include "tools/files/register.h"

#include "tools/files/edit_tools.h"
#include "tools/files/fs_tools.h"
#include "tools/files/read_tool.h"
#include "tools/files/write_tools.h"
#include "tools/tool_spec.h"

namespace solvaren::tools::files {

namespace {

using namespace use;

// The keys a model uses for the file a call is about.
const std::vector<std::string_view> kFileKeys = {"path", "file_path", "file"};

// kFileKeys is filled at run time during start-up, and objects of one source file are initialised
// from top to bottom, so it has to stay above this constant and the next, which read it.
const Classification kReadFile{.action = "read", .targetKeys = kFileKeys};
const Classification kWriteFile{.action = "write", .targetKeys = kFileKeys};
// Carries its own keys instead of kFileKeys, since it serves calls that may be about a pattern or
// a folder as well as a file.
const Classification kReadListing{.action = "read", .targetKeys = {"path", "pattern", "directory"}};

// Every caller passes a string literal, which lives as long as the program, so the view stays
// valid however long the entry is kept. A text built at run time would not give that guarantee.
ParamAlias requiredPath(std::string_view missing) {
  return {.target = "path", .keys = kFileKeys, .rule = ParamRule::Required, .missing = missing};
}

ParamAlias content() { return {.target = "content", .keys = {"content", "text"}}; }

// What a file write puts in the place its approval shows.
constexpr QuietParam kWrittenText{"content", "the text written into the file shown"};
// A write's guard: it only refuses the write when the file is no longer the version expected.
constexpr QuietParam kExpectedHash{"expected_hash",
                                   "only refuses the write when the file changed since it was read; writes nothing else"};

}  // namespace

// Designated initialisers must follow the order in which the fields are declared, and a field left
// out takes its default. The flags in forms belong to one name, not to the tool, so a new alias
// must list each one it needs. Flags and fields go in pairs here: kClassify with classification,
// kSign with signature, kReport with report, kAge with age. No name stands under two tools; keep
// it so, or a name no longer points to one entry.
void registerTools(ToolSink& tools) {
  // The only entry with its own call step, CallStep::Read; the others that describe a call use
  // CallStep::Registry. It sets no result cap, as SmartReadTool already stops at MaxReadChars and
  // says how to go on. "smart_read" carries neither kCall nor kSign, only the flags for ageing and
  // capping.
  tools.add<SmartReadTool>({
      .name = "Read",
      .description = "Lê arquivo com suporte a paginação (offset/limit em linhas)",
      .traits = {.concurrent = Answer::Yes, .readOnly = Answer::Yes, .destructive = Answer::No},
      .forms = {{"Read", kCall | kClassify | kParallel | kAge | kSign | kReport | kCap},
                {"read", kCall | kParallel | kAge | kSign | kReport | kCap},
                {"read_file", kCall | kParallel | kAge | kSign | kReport | kCap},
                {"smart_read", kAge | kCap}},
      .call = {.step = CallStep::Read,
               .params = {requiredPath("read_file requires 'path' param. Example: "
                                       "{\"name\":\"read_file\",\"params\":{\"path\":\"/absolute/path\"}}"),
                          {.target = "offset", .keys = {"offset", "start_line", "line_start"}, .rule = ParamRule::Raw},
                          {.target = "limit", .keys = {"limit", "line_count", "end_line"}, .rule = ParamRule::Raw}},
               .activity = {"reading", "lendo", "path"}},
      .classification = kReadFile,
      .paths = {{"path", "read"}},
      .planSafe = true,
      .offer = SchemaOffer::Core,
      .limited = false,
      .age = AgeForm::Read,
      .signature = Signature::Read,
      .report = Report::FileRead,
      .resultCap = kNoResultCap,
  });
  // expected_hash appears twice for two purposes: in options, next to the mapped parameters, and
  // in quiet, with the words that explain it. A parameter added to one of these lists is not
  // thereby in the other.
  tools.add<CreateTool>({
      .name = "Create",
      .description = "Cria um novo arquivo com o conteúdo especificado (usa Write internamente)",
      .traits = {.concurrent = Answer::No, .readOnly = Answer::No},
      .forms = {{"Create", kCall | kClassify | kSign | kReport},
                {"create", kCall | kSign | kReport},
                {"create_file", kCall | kSign | kReport}},
      .call = {.step = CallStep::Registry,
               .params = {requiredPath("create requires 'path' param"), content()},
               .options = {"expected_hash"},
               .activity = {"writing", "criando", "path"}},
      .classification = kWriteFile,
      .paths = {{"path", "write"}},
      .offer = SchemaOffer::Core,
      .signature = Signature::Write,
      .report = Report::Create,
      .quiet = {kWrittenText, kExpectedHash},
  });
  // Has the same classification, signature, report and quiet texts as Create, so changing what
  // Signature::Write or Report::Create stands for affects both tools.
  tools.add<WriteTool>({
      .name = "Write",
      .description = "Escreve arquivo atomicamente (tmp + rename). Suporta expected_hash para evitar race conditions.",
      .traits = {.concurrent = Answer::No, .readOnly = Answer::No},
      .forms = {{"Write", kCall | kClassify | kSign | kReport},
                {"write", kCall | kSign | kReport},
                {"write_file", kCall | kSign | kReport}},
      .call = {.step = CallStep::Registry,
               .params = {requiredPath("write_file requires 'path' param. Example: "
                                       "{\"name\":\"write_file\",\"params\":{\"path\":\"/file\",\"content\":\"...\"}}"),
                          content()},
               .options = {"expected_hash"},
               .activity = {"writing", "escrevendo", "path"}},
      .classification = kWriteFile,
      .paths = {{"path", "write"}},
      .offer = SchemaOffer::Core,
      .signature = Signature::Write,
      .report = Report::Create,
      .quiet = {kWrittenText, kExpectedHash},
  });
  // Unlike Create and Write it offers no expected_hash, and it has no classification, signature or
  // report, so its three names carry kCall alone.
  tools.add<AppendTool>({
      .name = "Append",
      .description = "Adiciona conteúdo ao final de arquivo existente (cria se não existir)",
      .traits = {.concurrent = Answer::No, .readOnly = Answer::No, .deferrable = true},
      .forms = {{"Append", kCall}, {"append", kCall}, {"append_file", kCall}},
      .call = {.step = CallStep::Registry,
               .params = {requiredPath("append requires 'path' param"), content()},
               .activity = {"writing", "append", "path"}},
      .paths = {{"path", "write"}},
      .offer = SchemaOffer::Deferred,
      .quiet = {kWrittenText},
  });
  // path is mapped without the Required rule, so no text for an absent path is given here. Several
  // spellings lead to one parameter: "old_string" and "find" both become old_str. Only the two
  // texts are listed as quiet; replace_all and line_hint are not.
  tools.add<EditTool>({
      .name = "Edit",
      .description = "Edita um arquivo substituindo texto",
      .traits = {.concurrent = Answer::No, .readOnly = Answer::No},
      .forms = {{"Edit", kCall | kClassify | kSign | kReport}, {"edit", kCall | kSign | kReport},
                {"patch", kCall | kSign | kReport}},
      .call = {.step = CallStep::Registry,
               .params = {{.target = "path", .keys = kFileKeys},
                          {.target = "old_str", .keys = {"old_str", "old_string", "oldText", "old", "find", "search"}},
                          {.target = "new_str", .keys = {"new_str", "new_string", "newText", "new", "replace"}},
                          {.target = "replace_all", .keys = {"replace_all"}, .rule = ParamRule::Copy},
                          {.target = "line_hint", .keys = {"line_hint"}, .rule = ParamRule::Copy}},
               .activity = {"writing", "editando", "path"}},
      .classification = kWriteFile,
      .paths = {{"path", "write"}},
      .offer = SchemaOffer::Core,
      .signature = Signature::Edit,
      .report = Report::Edit,
      .quiet = {{"old_str", "the text replaced in the file shown"}, {"new_str", "its replacement"}},
  });
  // All replacements travel in the single parameter edits, which has no other spelling and its own
  // rule, CopyOrNull, where the optional parameters of Edit use Copy. Signature and report are
  // those of Edit.
  tools.add<MultiEditTool>({
      .name = "MultiEdit",
      .description = "Faz múltiplas substituições em um arquivo em uma única operação",
      .traits = {.concurrent = Answer::No, .readOnly = Answer::No},
      .forms = {{"MultiEdit", kCall | kClassify | kSign | kReport}, {"multi_edit", kCall | kSign | kReport}},
      .call = {.step = CallStep::Registry,
               .params = {{.target = "path", .keys = kFileKeys},
                          {.target = "edits", .keys = {"edits"}, .rule = ParamRule::CopyOrNull}},
               .activity = {"writing", "multi-edit", "path"}},
      .classification = kWriteFile,
      .paths = {{"path", "write"}},
      .offer = SchemaOffer::Core,
      .signature = Signature::Edit,
      .report = Report::Edit,
      .quiet = {{"edits", "the texts replaced in the file shown and their replacements"}},
  });
  // Read, Stat and Tail are the three entries marked read-only, and the same three are concurrent
  // and planSafe. "file_info" has kCall but not kParallel, so it differs from "Stat" and "stat" in
  // that respect.
  tools.add<StatTool>({
      .name = "Stat",
      .description = "Retorna informações sobre arquivo (tamanho, permissões, tipo, hash opcional)",
      .traits = {.concurrent = Answer::Yes, .readOnly = Answer::Yes, .deferrable = true},
      .forms = {{"Stat", kCall | kClassify | kParallel}, {"stat", kCall | kParallel}, {"file_info", kCall}},
      .call = {.step = CallStep::Registry,
               .params = {requiredPath("Stat requires 'path' param"),
                          {.target = "hash", .keys = {"hash"}, .rule = ParamRule::Raw}},
               .activity = {"searching", "stat", "path"}},
      .classification = kReadListing,
      .paths = {{"path", "read"}},
      .planSafe = true,
      .offer = SchemaOffer::Deferred,
  });
  // Move and Copy take the same two places.
  const std::vector<ParamAlias> places = {
      {.target = "src", .keys = {"src", "source", "from", "path"}},
      {.target = "dst", .keys = {"dst", "destination", "to", "dest", "target"}}};
  // "path" is accepted for src here, so a call with "path" and "to" names both places. The
  // activity refers to src by its target name, not by a spelling from the call. The src entry ends
  // with true, which the one for dst does not.
  tools.add<MoveTool>({
      .name = "Move",
      .description = "Move ou renomeia arquivo/diretório",
      .traits = {.concurrent = Answer::No, .readOnly = Answer::No, .deferrable = true},
      .forms = {{"Move", kCall}, {"move", kCall}, {"mv", kCall}, {"rename", kCall}},
      .call = {.step = CallStep::Registry, .params = places, .activity = {"writing", "move", "src"}},
      .paths = {{"src", "write", {}, true}, {"dst", "write"}},
      .offer = SchemaOffer::Deferred,
  });
  // Shares its parameter spellings with Move through places, so a spelling added there counts for
  // both tools.
  tools.add<CopyTool>({
      .name = "Copy",
      .description = "Copia arquivo ou diretório",
      .traits = {.concurrent = Answer::No, .readOnly = Answer::No, .deferrable = true},
      .forms = {{"Copy", kCall}, {"copy", kCall}, {"cp", kCall}},
      .call = {.step = CallStep::Registry, .params = places, .activity = {"writing", "copy", "src"}},
      .paths = {{"src", "write"}, {"dst", "write"}},
      .offer = SchemaOffer::Deferred,
  });
  // The only entry marked destructive, and the only one whose place is declared as "delete". Its
  // path entry ends with true, as the src of Move does. The names differ in their flags: "rm" and
  // "remove" have kCall without kReport, while "delete_file" has kReport without kCall.
  tools.add<DeleteTool>({
      .name = "Delete",
      .description = "Remove arquivo ou diretório (requer confirm=true para diretórios)",
      .traits = {.concurrent = Answer::No, .readOnly = Answer::No, .destructive = Answer::Yes, .deferrable = true},
      .forms = {{"Delete", kCall | kReport},
                {"delete", kCall | kReport},
                {"rm", kCall},
                {"remove", kCall},
                {"delete_file", kReport}},
      .call = {.step = CallStep::Registry,
               .params = {{.target = "path", .keys = kFileKeys}},
               // Whether a folder goes with everything in it: shown in the approval.
               .options = {"confirm"},
               .activity = {"writing", "delete", "path"}},
      .paths = {{"path", "delete", {}, true}},
      .offer = SchemaOffer::Deferred,
      .report = Report::Delete,
  });
  // Takes folder spellings in place of kFileKeys, so "file_path" and "file" are not mapped to path
  // here.
  tools.add<MkdirTool>({
      .name = "Mkdir",
      .description = "Cria diretório (cria pais automaticamente)",
      .traits = {.concurrent = Answer::No, .readOnly = Answer::No, .deferrable = true},
      .forms = {{"Mkdir", kCall}, {"mkdir", kCall}, {"create_dir", kCall}},
      .call = {.step = CallStep::Registry,
               .params = {{.target = "path", .keys = {"path", "dir", "folder"}}},
               .activity = {"writing", "mkdir", "path"}},
      .paths = {{"path", "write"}},
      .offer = SchemaOffer::Deferred,
  });
  // "limit" is one of the spellings for lines, whereas in Read it is a parameter of its own. lines
  // is the only parameter in this table under ParamRule::Count.
  tools.add<TailTool>({
      .name = "Tail",
      .description = "Lê últimas N linhas de um arquivo (para logs)",
      .traits = {.concurrent = Answer::Yes, .readOnly = Answer::Yes, .deferrable = true},
      .forms = {{"Tail", kCall | kClassify | kParallel}, {"tail", kCall | kParallel}},
      .call = {.step = CallStep::Registry,
               .params = {{.target = "path", .keys = kFileKeys},
                          {.target = "lines", .keys = {"lines", "n", "count", "limit"}, .rule = ParamRule::Count}},
               .activity = {"reading", "tail", "path"}},
      .classification = kReadListing,
      .paths = {{"path", "read"}},
      .planSafe = true,
      .offer = SchemaOffer::Deferred,
  });
  // The one entry without forms or call, so it lists no other names, parameter spellings or
  // activity. Its places are not in a parameter of their own: the entry names files and, as its
  // third value, the key path, where the other tools leave that value out or empty.
  tools.add<BatchWriteTool>({
      .name = "BatchWrite",
      .description = "Cria múltiplos arquivos atomicamente em uma única operação",
      .traits = {.concurrent = Answer::No, .readOnly = Answer::No, .deferrable = true},
      .paths = {{"files", "write", "path"}},
      .offer = SchemaOffer::Deferred,
  });
}

}  // namespace solvaren::tools::files
