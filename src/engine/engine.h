// The engine facade for the program's entry: builds a bare engine object and hands it out as an
// agent::Engine through a thin adapter whose operations forward unchanged (no lock, check or
// conversion of their own). UnwrapRationalizer gives the object back so the entry can wire it.
#pragma once

#include <memory>

#include "agent/engine.h"
#include "config/config.h"
#include "rationalizer/rationalizer.h"
#include "util/error.h"

namespace solvaren::engine {

// A bare engine over cfg (not wired), as an Engine. Never fails in practice.
util::Result<std::shared_ptr<agent::Engine>> NewFromInternalConfig(std::shared_ptr<config::Config> cfg);

// The engine object behind an Engine made by NewFromInternalConfig; nullptr for any other Engine.
std::shared_ptr<rationalizer::Rationalizer> UnwrapRationalizer(const std::shared_ptr<agent::Engine>& e);

}  // namespace solvaren::engine
