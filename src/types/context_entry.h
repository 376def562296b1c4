// One memory entry, as the memory store keeps it in its layers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/gofmt.h"
#include "util/json.h"

namespace solvaren::types {

using ContextLayer = std::string;  // "hot", "warm", "cold", "exchange"

struct ContextEntry {
  std::string ID;
  ContextLayer Layer;
  std::string Content;
  std::string Summary;
  int64_t Tokens = 0;
  util::WallTime CreatedAt{};
  std::vector<std::string> Tags;
  std::string ProjectID;
};

util::OrderedJson toJson(const ContextEntry& e);
util::Result<ContextEntry> contextEntryFromJson(const util::Json& j);

}  // namespace solvaren::types
