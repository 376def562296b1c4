// PipelineService: the page methods that turn a request into a filled PowerPoint deck in the
// active project's folder. The gateway's remote skill "ppt/content" (POST <endpoint>/v1/chat)
// picks one of the vendor's templates and writes the content for it; the template comes from the
// project's template cache (<project>/.solvaren/cache/templates) or is downloaded (POST
// <endpoint>/v1/ppt/template) and cached; the content goes to <project>/.solvaren/cache/
// ppt_content.json for the fill (pptx::Fill) and is removed when the run ends, whatever its
// outcome; the deck is <key>_output.pptx in the project folder. A plain "http://" endpoint of
// another machine is used as "https://", so the key never travels in clear.
// A run blocks the calling window thread (up to 300 s for the content, 120 s more for a
// download). Lock: none; it keeps no state (the page runs one pipeline at a time).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app_core.h"
#include "desktop/project_paths.h"
#include "desktop/service.h"
#include "util/context.h"
#include "util/error.h"
#include "util/http.h"
#include "util/json.h"

namespace solvaren::desktop {

class ChatService;
class ProjectManager;
class SettingsService;

// What the page receives.
struct PptAutoResult {
  std::string OutputFile;  // output_file: the deck's name, relative to the project folder
  int Slides = 0;          // slides
  int64_t Size = 0;        // size: in bytes
};
util::OrderedJson toJson(const PptAutoResult& r);

// The content skill's answer.
struct PptContentResponse {
  std::string TemplateChosen;                  // template_chosen
  std::string TemplateFile;                    // template_file
  std::string TemplateVersion;                 // template_version
  std::string ContentJSON;                     // content_json, as compact JSON text
  std::map<std::string, std::string> TextDict; // text_dict
};

// The content request waits at most this long; a template download at most kTemplateTimeout.
inline constexpr util::Duration kPptContentTimeout = std::chrono::seconds(300);
inline constexpr util::Duration kOtherSkillTimeout = std::chrono::seconds(30);
inline constexpr util::Duration kTemplateTimeout = std::chrono::seconds(120);
// Bodies past these are refused rather than held in memory.
inline constexpr size_t kSkillAnswerLimit = size_t{64} << 20;
inline constexpr size_t kTemplateLimit = size_t{256} << 20;

// The key with blank / \ : * ? " < > | each replaced by "_".
std::string sanitizeForFilename(std::string_view key);
// The content with its cleanup_texts set to the dictionary's values longer than 5 bytes (each
// once; null when none is), when the dictionary has entries and the content is a JSON object;
// otherwise the content as it came.
std::string injectCleanupTexts(const std::string& content, const std::map<std::string, std::string>& textDict);

class PipelineService : public Service {
 public:
  PipelineService(AppCore& core, std::shared_ptr<ProjectManager> pm, SettingsService& settings, ChatService& chat);
  void bind(std::vector<platform::BoundMethod>& methods) override;

  // ---- page methods ----
  util::Result<PptAutoResult> RunPptPipeline(const std::string& prompt);
  util::Result<PptAutoResult> RunPptPipelineWithTemplate(const std::string& prompt, const std::string& templateKey);
  // The last long answer as the prompt, content mode "fill"; "no strategy output available — run
  // /strategy first" (and no request) when there is none.
  util::Result<PptAutoResult> RunPptPipelineFromStrategy(const std::string& templateKey);

 private:
  struct Gateway {
    std::string endpoint;  // without a trailing "/", http:// of another machine as https://
    std::string apiKey;
  };
  struct Download {
    std::string bytes;
    util::HttpHeaders headers;
  };

  util::Result<PptAutoResult> runPptPipeline(const std::string& prompt, const std::string& templateKey,
                                             const std::string& contentMode);
  util::Result<PptContentResponse> callPptContent(const util::Context& ctx, const Gateway& gw,
                                                  const std::string& prompt, const std::string& templateKey,
                                                  const std::string& contentMode, const std::string& model);
  util::Result<std::string> skillRequest(const util::Context& ctx, const Gateway& gw, const std::string& skill,
                                         const util::Json& params, const std::string& model);
  util::Result<Download> downloadTemplate(const Gateway& gw, const std::string& templateKey);

  AppCore& core;
  ProjectPaths paths;
  SettingsService& settings;
  ChatService& chat;
};

}  // namespace solvaren::desktop
