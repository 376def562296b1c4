/*
 * Answers the page's requests to view a file. Apart from GetFileHandlerKind, which only resolves
 * the path and asks for the handler's kind, the page methods first turn the path into a place in
 * the project and then read it inside a ConfinementScope for that place's root. PreviewFile
 * prefers the preview manager when there is one; sheets and text extraction go to the handler
 * registry directly. PreviewFileRaw passes the handlers by and takes the plain bytes from
 * readForViewer.
 */
#include "desktop/viewer_service.h"

#include "files/common.h"
#include "files/xlsx.h"
#include "platform/window/binding.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/log.h"
#include "util/place.h"

namespace solvaren::desktop {

namespace {
constexpr std::string_view kTruncatedMark = "\n... (truncated)";
}  // namespace

const files::Registry& windowRegistry() {
  // Built by the first call; C++ lets one thread run this initialiser while others wait for it.
  // Later callers share the same object, so a ViewerService can hold a plain reference to it.
  static const std::unique_ptr<files::Registry> registry = files::NewRegistry();
  return *registry;
}

ViewerService::ViewerService(AppCore& c, std::shared_ptr<ProjectManager> pm,
                             std::shared_ptr<preview::PreviewManager> pv)
    : core(c), paths(std::move(pm)), registry(windowRegistry()), previewM(std::move(pv)) {}

void ViewerService::bind(std::vector<platform::BoundMethod>& methods) {
  using platform::bindMethod;
  methods.push_back(bindMethod("AddFileToContext", this, &ViewerService::AddFileToContext));
  methods.push_back(bindMethod("ExtractFileText", this, &ViewerService::ExtractFileText));
  methods.push_back(bindMethod("GetFileHandlerKind", this, &ViewerService::GetFileHandlerKind));
  methods.push_back(bindMethod("PreviewFile", this, &ViewerService::PreviewFile));
  methods.push_back(bindMethod("PreviewFileRaw", this, &ViewerService::PreviewFileRaw));
  methods.push_back(bindMethod("PreviewFileSheet", this, &ViewerService::PreviewFileSheet));
}

util::Result<std::string> readForViewer(const std::string& fullPath) {
  auto size = files::regularFileSize(fullPath);
  if (!size) return util::fail(size.error());
  auto tooLarge = [](int64_t n) { return util::failf("file too large for preview ({} bytes)", n); };
  // A file of exactly 52,428,800 bytes still passes; one byte more is refused.
  if (*size > kRawPreviewLimit) return tooLarge(*size);
  // One byte past the limit at most, so a file that grew since it was measured is still refused
  // without being read whole.
  auto data = util::readFilePrefix(fullPath, static_cast<size_t>(kRawPreviewLimit) + 1);
  if (!data) return util::fail(data.error());
  if (data->size() > static_cast<size_t>(kRawPreviewLimit)) {
    // Measured again so the message can give the file's present size, since the read stopped at
    // 52,428,801 bytes. That count is reported only when the second measurement fails.
    auto now = files::regularFileSize(fullPath);
    return tooLarge(now ? *now : static_cast<int64_t>(data->size()));
  }
  return data;
}

util::Result<files::PreviewResult> ViewerService::PreviewFile(const std::string& path) {
  util::logf("[PreviewFile] called relPath={} previewM={}", path, previewM != nullptr);
  auto place = paths.place(path);
  if (!place) {
    util::logf("[PreviewFile] resolveFilePath error: {}", place.error().message);
    return util::fail(place.error());
  }
  util::logf("[PreviewFile] absPath={}", place->full);
  // Everything the readers open is the judged place, beneath the project, never a secret.
  util::ConfinementScope confined(place->root);
  if (!previewM) return registry.Preview(place->full);
  auto r = previewM->Preview(util::Context::background(), place->full);
  if (!r) util::logf("[PreviewFile] previewM error: {}", r.error().message);
  else util::logf("[PreviewFile] previewM result: format={} contentLen={}", r->Format, r->Content.size());
  return r;
}

util::Result<std::string> ViewerService::PreviewFileRaw(const std::string& path) {
  util::logf("[PreviewFileRaw] called relPath={}", path);
  auto place = paths.place(path);
  if (!place) {
    util::logf("[PreviewFileRaw] resolveFilePath error: {}", place.error().message);
    return util::fail(place.error());
  }
  // The object needs its name: it then lasts until the method returns and covers the read below,
  // whereas an unnamed temporary would end on this very line.
  util::ConfinementScope confined(place->root);
  auto data = readForViewer(place->full);
  if (!data) return util::fail(data.error());
  // Base64 makes four characters of every three bytes, so a file at the size limit becomes a
  // string of 69,905,068 characters.
  std::string b64 = util::base64Encode(*data);
  util::logf("[PreviewFileRaw] returning {} bytes (b64 len={}) for {}", data->size(), b64.size(), path);
  return b64;
}

util::Result<files::PreviewResult> ViewerService::PreviewFileSheet(const std::string& path, const std::string& sheet) {
  auto place = paths.place(path);
  if (!place) return util::fail(place.error());
  util::ConfinementScope confined(place->root);
  // The pointer form of the cast gives null for any other handler instead of throwing, and the
  // sheet name is then ignored. This method uses the registry even when a preview manager is set.
  if (auto* xlsx = dynamic_cast<const files::XlsxHandler*>(&registry.Resolve(place->full))) {
    return xlsx->PreviewSheet(place->full, sheet);
  }
  return registry.Preview(place->full);
}

util::Result<files::ExtractResult> ViewerService::ExtractFileText(const std::string& path) {
  auto place = paths.place(path);
  if (!place) return util::fail(place.error());
  util::ConfinementScope confined(place->root);
  return registry.ExtractTextBounded(place->full);
}

std::string ViewerService::GetFileHandlerKind(const std::string& path) {
  // A path that does not resolve is answered with a kind, not an error, because the return type
  // has no room for one.
  auto abs = paths.resolveFilePath(path);
  if (!abs) return "unknown";
  return registry.Resolve(*abs).Kind();
}

util::Result<std::string> ViewerService::AddFileToContext(const std::string& path) {
  auto place = paths.place(path);
  if (!place) return util::fail(place.error());
  util::ConfinementScope confined(place->root);
  auto r = registry.ExtractTextBounded(place->full);
  if (!r) return util::fail(r.error());
  if (r->Text.empty() && !r->Error.empty()) return util::fail(r->Error);
  std::string out = "[File: " + path + "]\n" + r->Text;
  // The limit counts the "[File: ...]" line as well as the text, while the mark is added on top: a
  // cut result is 102,400 bytes plus the 16 of the mark.
  if (out.size() > kContextTextLimit) {
    out.resize(kContextTextLimit);
    out += kTruncatedMark;
  }
  return out;
}

}  // namespace solvaren::desktop
