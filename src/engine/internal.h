// The engine's insides for tests and the probe driver: a bare engine behind the adapter the
// program uses, and the engine object behind it, to wire or inspect by hand.
#pragma once

#include <memory>

#include "agent/engine.h"
#include "config/config.h"
#include "rationalizer/rationalizer.h"
#include "util/error.h"

namespace solvaren::engine {

// A bare engine over cfg (not wired), as an Engine whose operations forward unchanged to the
// engine object (no lock, check or conversion of their own). Never fails in practice.
util::Result<std::shared_ptr<agent::Engine>> NewFromInternalConfig(std::shared_ptr<config::Config> cfg);

// The engine object behind an Engine made by NewFromInternalConfig or Open; nullptr for any
// other Engine.
std::shared_ptr<rationalizer::Rationalizer> UnwrapRationalizer(const std::shared_ptr<agent::Engine>& e);

}  // namespace solvaren::engine
