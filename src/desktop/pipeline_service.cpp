/*
 * Runs the deck pipeline in one blocking call: ask the gateway for content and a template choice,
 * make sure that template is in the project's cache, write the content to a scratch file, and let
 * pptx::Fill combine the two into the output deck. The three page methods differ just in the
 * prompt, template key and content mode they hand to runPptPipeline. From the gateway's answer on,
 * the chosen key, not the requested one, drives the cache lookup, the download and the output
 * name. Each failing step ends the run with an error that names the step, and scope guards release
 * the contexts and remove the scratch file on every return path.
 */
#include "desktop/pipeline_service.h"

#include <unistd.h>

#include <functional>
#include <set>
#include <sys/stat.h>

#include <fmt/format.h>

#include "config/version.h"
#include "desktop/chat_service.h"
#include "desktop/settings_service.h"
#include "platform/window/binding.h"
#include "pptx/fill.h"
#include "skills/template_cache.h"
#include "util/files.h"
#include "util/place.h"
#include "util/gofmt.h"
#include "util/log.h"
#include "util/project_fs.h"

namespace solvaren::desktop {

namespace {

// Also selects the longer of the two time limits in skillRequest.
constexpr const char* kContentSkill = "ppt/content";
constexpr const char* kContentFile = "ppt_content.json";
// Texts must be longer than this, counted in bytes and not in characters: "Title" (5) is dropped,
// while two Chinese characters (6 bytes in UTF-8) are kept.
constexpr size_t kCleanupMinBytes = 5;

// Runs fn when the scope ends.
struct OnExit {
  // May be empty, in which case the destructor does nothing. Guards in one scope run in reverse
  // order of declaration, so whatever a guard's function refers to must be declared before the
  // guard.
  std::function<void()> fn;
  ~OnExit() {
    if (fn) fn();
  }
};

// A key names the output file and the cache entry: a NUL or another control character in it
// would cut or garble that name, so such a key is refused before it names anything.
util::Status checkTemplateKey(const std::string& key) {
  // The bytes are read as unsigned so that those of a multi-byte UTF-8 character (0x80 and up) are
  // not taken for negative values below 0x20. An empty key passes: it means that the caller names
  // no template.
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7f) return util::failf("invalid template key {}", util::quote(key));
  }
  return util::ok();
}

// An absent or null field counts as success and leaves out as it was, so the caller's default
// stands; a value of another type is an error.
util::Status stringField(const util::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return util::ok();
  if (!it->is_string()) return util::failf("{}: want string", key);
  out = it->get<std::string>();
  return util::ok();
}

// Checks types but not presence: a JSON null or missing fields still decode, leaving members
// empty, and callPptContent then refuses an answer without a template or content.
util::Result<PptContentResponse> decodeContentResponse(std::string_view body) {
  auto parsed = util::parseJson(body);
  if (!parsed) return util::fail(parsed.error());
  const util::Json& j = *parsed;
  PptContentResponse r;
  if (j.is_null()) return r;
  if (!j.is_object()) return util::fail("want object");
  for (auto [key, out] : {std::pair{"template_chosen", &r.TemplateChosen}, std::pair{"template_file", &r.TemplateFile},
                          std::pair{"template_version", &r.TemplateVersion}}) {
    if (auto st = stringField(j, key, *out); !st) return util::fail(st.error());
  }
  // Accepts a value of any JSON type and keeps it as text, since the fill reads it from a file.
  // Without the key the text stays empty.
  if (auto it = j.find("content_json"); it != j.end()) r.ContentJSON = util::dumpJson(*it);
  if (auto it = j.find("text_dict"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return util::fail("text_dict: want object");
    for (auto kv = it->begin(); kv != it->end(); ++kv) {
      // One value that is not a string refuses the whole answer instead of being skipped.
      if (!kv.value().is_string()) return util::failf("text_dict.{}: want string", kv.key());
      r.TextDict[kv.key()] = kv.value().get<std::string>();
    }
  }
  return r;
}

// Shared by the skill call and the template download, so both carry the same key and version
// headers. Their differing time limits come from the context each caller passes along with the
// request.
util::HttpRequest gatewayPost(const std::string& url, const std::string& apiKey, std::string body) {
  util::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = std::move(body);
  req.headers = {{"Content-Type", "application/json"},
                 {"X-API-Key", apiKey},
                 {"X-Client-Version", config::ClientVersion()}};
  req.timeout = kPptContentTimeout;  // every request's client: 300 s overall
  return req;
}

}  // namespace

util::OrderedJson toJson(const PptAutoResult& r) {
  util::OrderedJson j;
  j["output_file"] = r.OutputFile;
  j["slides"] = r.Slides;
  j["size"] = r.Size;
  return j;
}

// Works byte by byte, which leaves UTF-8 text intact because the replaced characters are all
// ASCII. Control characters are not handled here; checkTemplateKey has to refuse them first.
// Different keys can give one name: "a/b" and "a:b" both become "a_b".
std::string sanitizeForFilename(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    switch (c) {
      case ' ': case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        c = '_';
        break;
      default: break;
    }
  }
  return out;
}

std::string injectCleanupTexts(const std::string& content, const std::map<std::string, std::string>& textDict) {
  if (textDict.empty()) return content;
  auto parsed = util::parseJson(content);
  // Content that does not parse or is no object is passed on unchanged, not reported as an error.
  if (!parsed || !parsed->is_object()) return content;
  // A set drops repeated values and sorts the rest, so the same dictionary always gives the same
  // list. For the values "Title", "Sample text" and "Sample text" the result is the one entry
  // "Sample text".
  std::set<std::string> kept;
  for (const auto& [key, text] : textDict) {
    if (text.size() > kCleanupMinBytes) kept.insert(text);
  }
  util::Json& obj = *parsed;
  if (kept.empty()) {
    obj["cleanup_texts"] = nullptr;
  } else {
    // Starts from a fresh array, so a cleanup_texts already in the content is replaced, not
    // extended.
    obj["cleanup_texts"] = util::Json::array();
    for (const auto& t : kept) obj["cleanup_texts"].push_back(t);
  }
  return util::dumpJson(obj);
}

// The core, settings and chat are held by reference and must outlive this service; the project
// manager is shared.
PipelineService::PipelineService(AppCore& c, std::shared_ptr<ProjectManager> pm, SettingsService& s, ChatService& ch)
    : core(c), paths(std::move(pm)), settings(s), chat(ch) {}

// The strings are the names the methods are bound under, so a rename here must be matched by the
// callers. The bindings are made with this object's address, so it must stay alive and in place
// while they are in use.
void PipelineService::bind(std::vector<platform::BoundMethod>& methods) {
  using platform::bindMethod;
  methods.push_back(bindMethod("RunPptPipeline", this, &PipelineService::RunPptPipeline));
  methods.push_back(bindMethod("RunPptPipelineFromStrategy", this, &PipelineService::RunPptPipelineFromStrategy));
  methods.push_back(bindMethod("RunPptPipelineWithTemplate", this, &PipelineService::RunPptPipelineWithTemplate));
}

// The empty strings stand for "not given": callPptContent leaves the template and content mode out
// of the request, and the gateway picks the template.
util::Result<PptAutoResult> PipelineService::RunPptPipeline(const std::string& prompt) {
  return runPptPipeline(prompt, "", "");
}

util::Result<PptAutoResult> PipelineService::RunPptPipelineWithTemplate(const std::string& prompt,
                                                                        const std::string& templateKey) {
  return runPptPipeline(prompt, templateKey, "");
}

// The template key may be empty here too, which leaves the choice to the gateway.
util::Result<PptAutoResult> PipelineService::RunPptPipelineFromStrategy(const std::string& templateKey) {
  std::string strategy = chat.GetLastStrategyOutput();
  if (strategy.empty()) return util::fail("no strategy output available — run /strategy first");
  return runPptPipeline(strategy, templateKey, "fill");
}

// The cloud settings, the active project and the requested key are checked before anything is
// sent, so a run that cannot succeed costs no request.
util::Result<PptAutoResult> PipelineService::runPptPipeline(const std::string& prompt, const std::string& templateKey,
                                                            const std::string& contentMode) {
  auto cloud = settings.cloud();
  if (!cloud) return util::fail("cloud config not set");
  Gateway gw{cloud->endpoint, cloud->key};
  auto root = paths.activeRoot();
  if (!root) return util::fail("no active project");
  if (auto st = checkTemplateKey(templateKey); !st) return util::fail(st.error());
  gw.endpoint = util::secureEndpoint(gw.endpoint);
  while (gw.endpoint.ends_with('/')) gw.endpoint.pop_back();

  // Bounds the content call only; the download sets its own limit, and the fill gets no context.
  auto [ctx, cancel] = util::Context::withTimeout(util::Context::background(), kPptContentTimeout);
  OnExit release{cancel};
  // Without an engine the request goes out with an empty model name.
  std::string model = core.engine ? core.engine->GetModel() : "";

  util::logf("[PPT] Step 1: calling ppt/content... content_mode={}", contentMode);
  auto answer = callPptContent(ctx, gw, prompt, templateKey, contentMode, model);
  if (!answer) return util::fail(util::wrap("ppt/content failed", answer.error()));
  // A reference into answer, which lives until the function returns. callPptContent has already
  // checked this key, so it may name files from here on.
  const std::string& key = answer->TemplateChosen;
  util::logf("[PPT] Template: {} (v{})", key, answer->TemplateVersion);

  const std::string cacheDir = util::joinPath(*root, ".solvaren", "cache");
  skills::TemplateCache cache(*root, ".solvaren/cache/templates");
  if (cache.Has(key, answer->TemplateVersion)) {
    util::logf("[PPT] Step 2: template {} found in cache", key);
  } else {
    util::logf("[PPT] Step 2: downloading template {}...", key);
    auto dl = downloadTemplate(gw, key);
    if (!dl) return util::fail(util::wrap("template download failed", dl.error()));
    // What the download says about itself takes precedence; the version and file name from the
    // content answer only fill in for empty headers.
    std::string version = util::headerValue(dl->headers, "X-Template-Version");
    if (version.empty()) version = answer->TemplateVersion;
    std::string file = util::headerValue(dl->headers, "X-Template-File");
    if (file.empty()) file = answer->TemplateFile;
    if (auto st = cache.Put(key, version, util::headerValue(dl->headers, "X-Template-Hash"), file, dl->bytes); !st) {
      return util::fail(util::wrap("cache template", st.error()));
    }
    util::logf("[PPT] Template cached ({} bytes)", dl->bytes.size());
  }
  auto templatePath = cache.GetPath(key);
  if (!templatePath) return util::fail(util::wrap("get cached template", templatePath.error()));

  // Through the project walk: a cloned project's .solvaren/cache linked elsewhere gets nothing.
  const std::string contentRel = util::joinPath(".solvaren", "cache", kContentFile);
  const std::string contentPath = util::joinPath(cacheDir, kContentFile);
  // Set up before the write, so the file is also removed when the write itself fails halfway. It
  // captures root and contentRel by reference; both are declared earlier and outlive it.
  OnExit removeContent{[&] {
    util::ignoreResult(util::removeProjectEntry(*root, contentRel),
                       "a scratch file of this run: the next run writes its own over a leftover");
  }};
  if (auto st = util::writeProjectFile(*root, contentRel, injectCleanupTexts(answer->ContentJSON, answer->TextDict),
                                       util::kFileMode);
      !st) {
    return util::fail(util::wrap("write content.json", st.error()));
  }

  // The name depends on the key alone, so two runs with the same template aim at the same output
  // file.
  const std::string outputName = sanitizeForFilename(key) + "_output.pptx";
  const std::string outputPath = util::joinPath(*root, outputName);
  util::logf("[PPT] Step 3: filling template...");
  // The template and the content file are read as places beneath the project (no link, never
  // one of the program's secrets), whatever was swapped in since they were written.
  auto realRoot = util::resolvePlace(*root, "/", util::FinalLink::Follow);
  if (!realRoot) return util::fail(util::wrap("fill failed", realRoot.error()));
  // Moves a path from the project folder as given to its resolved location. If /home/u/p links to
  // /data/p, then /home/u/p/.solvaren/cache/ppt_content.json becomes
  // /data/p/.solvaren/cache/ppt_content.json. A path that cannot be made relative is used as it
  // is.
  auto beneath = [&](const std::string& path) {
    auto rel = util::relPath(*root, path);
    return rel ? util::joinPath(*realRoot, *rel) : path;
  };
  // Called on the spot so that the confinement covers the fill and ends with it, before the
  // warnings are logged and the output is measured.
  util::Result<pptx::FillResult> filled = [&] {
    util::ConfinementScope confined(*realRoot);
    return pptx::Fill(beneath(*templatePath), beneath(contentPath), outputPath);
  }();
  if (!filled) return util::fail(util::wrap("fill failed", filled.error()));
  // Warnings go to the log only; the page's result does not carry them.
  for (const auto& w : filled->Warnings) util::logf("[PPT] Warning: {}", w);

  struct stat st {};
  // The reported size is read from disk, which also confirms that the fill left a file at the
  // expected path.
  if (::stat(outputPath.c_str(), &st) != 0) {
    return util::fail(util::wrap("output file not created", util::Error(util::errnoText(errno))));
  }
  util::logf("[PPT] Done: {} ({} slides, {} bytes)", outputName, filled->SlidesGenerated,
             static_cast<int64_t>(st.st_size));
  return PptAutoResult{outputName, filled->SlidesGenerated, static_cast<int64_t>(st.st_size)};
}

util::Result<PptContentResponse> PipelineService::callPptContent(const util::Context& ctx, const Gateway& gw,
                                                                 const std::string& prompt,
                                                                 const std::string& templateKey,
                                                                 const std::string& contentMode,
                                                                 const std::string& model) {
  util::Json params = {{"prompt", prompt}};
  // Optional parameters are left out when empty, not sent as empty strings.
  if (!templateKey.empty()) params["template"] = templateKey;
  if (!contentMode.empty()) params["content_mode"] = contentMode;
  auto body = skillRequest(ctx, gw, kContentSkill, params, model);
  if (!body) return util::fail(body.error());
  auto r = decodeContentResponse(*body);
  if (!r) return util::fail(util::wrap("parse response", r.error()));
  if (r->TemplateChosen.empty()) return util::fail("no template selected");
  if (r->ContentJSON.empty()) return util::fail("empty content_json");
  // This key comes from the gateway, not from the caller, and goes on to name the cache entry and
  // the deck, so it has to pass the same check as a requested one.
  if (auto st = checkTemplateKey(r->TemplateChosen); !st) return util::fail(st.error());
  return r;
}

util::Result<std::string> PipelineService::skillRequest(const util::Context& ctx, const Gateway& gw,
                                                        const std::string& skill, const util::Json& params,
                                                        const std::string& model) {
  // Works on a copy, and the name is set last, so a "name" among the parameters cannot redirect
  // the call to another skill.
  util::Json skillObj = params;
  skillObj["name"] = skill;
  // The message is a fixed placeholder; the prompt and the other parameters travel in the skill
  // object.
  util::Json body = {
      {"model", model},
      {"messages", util::Json::array({{{"role", "user"}, {"content", "skill"}}})},
      {"skill", std::move(skillObj)},
  };
  // Derived from the caller's context, so the time already spent in the run counts as well as this
  // call's own limit.
  auto [callCtx, cancel] =
      util::Context::withTimeout(ctx, skill == kContentSkill ? kPptContentTimeout : kOtherSkillTimeout);
  OnExit release{cancel};
  auto res = util::httpDo(callCtx, gatewayPost(gw.endpoint + "/v1/chat", gw.apiKey, util::dumpJsonHtmlSafe(body)),
                          kSkillAnswerLimit);
  if (!res) return util::fail(util::wrap(fmt::format("skill request {}", skill), res.error()));
  // The gateway's own text goes into the error, so the caller sees its reason for refusing.
  if (res->status != 200) return util::failf("skill {} ({}): {}", skill, res->status, res->body);
  // The body can be up to kSkillAnswerLimit (64 MiB) long, so it is moved out; res is not used
  // afterwards.
  return std::move(res->body);
}

util::Result<PipelineService::Download> PipelineService::downloadTemplate(const Gateway& gw,
                                                                          const std::string& templateKey) {
  // Its own limit, not bounded by the run's.
  auto [ctx, cancel] = util::Context::withTimeout(util::Context::background(), kTemplateTimeout);
  OnExit release{cancel};
  util::Json body = {{"template_key", templateKey}};
  auto res = util::httpDo(ctx, gatewayPost(gw.endpoint + "/v1/ppt/template", gw.apiKey, util::dumpJsonHtmlSafe(body)),
                          kTemplateLimit);
  if (!res) return util::fail(util::wrap("download request", res.error()));
  if (res->status != 200) return util::failf("download failed ({}): {}", res->status, res->body);
  // The headers go back with the bytes because the caller takes the version, file name and hash
  // for the cache from them.
  return Download{std::move(res->body), std::move(res->headers)};
}

}  // namespace solvaren::desktop
