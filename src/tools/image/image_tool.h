// GenerateImage: one image from a text prompt, through the gateway's image path (cloud mode,
// when the engine has handed over the gateway's address and key) or directly through the image
// model's predict method (direct mode, with a key of its own). The image is saved to `output`
// through the atomic writer (a failed save leaves an old file whole) or only measured.
// The model is never offered this tool; it runs only when asked for by name.
//
// Keys: the gateway key travels in a header, only over https to another machine and never on
// a redirect to another host; the direct key travels in the address, as the image model's
// interface asks, and is stripped from every failure text (which may quote the address or the
// answer).
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "tools/basic_tool.h"

namespace solvaren::tools::image {

// Where the image model's interface is served, and the predict method's path under it.
inline constexpr std::string_view kImageApiBase = "https://generativelanguage.googleapis.com";
inline constexpr std::string_view kPredictPath = "/v1beta/models/imagen-4.0-generate-001:predict";
// The longest answer read; a longer one is a read failure.
inline constexpr size_t kImageAnswerBound = 32u << 20;

class ImageTool final : public BasicTool, public CloudConfigReceiver {
 public:
  // apiBase: where direct mode sends its requests (its default is the real interface).
  explicit ImageTool(std::string apiBase = std::string(kImageApiBase));
  util::Result<Result> Execute(const util::Context& ctx, const Params& params) override;
  void SetCloudConfig(const std::string& endpoint, const std::string& apiKey) override;
  // The direct-mode key, used before the environment's.
  void SetAPIKey(const std::string& key);

 private:
  struct Settings {
    std::string APIKey;
    std::string CloudEndpoint;
    std::string CloudAPIKey;
  };
  Settings settings() const;

  std::string apiBase_;
  mutable std::mutex mu_;  // guards settings_ only
  Settings settings_;
};

// The aspect ratio direct mode asks for a size ("1:1" for a size it does not know).
std::string aspectRatioFor(std::string_view size);

}  // namespace solvaren::tools::image
