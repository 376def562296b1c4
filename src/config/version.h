// The program's version values: desktop version, client (engine) version and codename.
// They read "0.0.0", "unknown" and "" until the program's entry sets them once at start.
#pragma once

#include <string>

namespace solvaren::config {

inline constexpr const char* kDesktopVersion = "0.3.0";
inline constexpr const char* kClientVersion = "1.6.3";
inline constexpr const char* kCodename = "Varnholt";

// Sets the three values (the program's entry passes the constants above).
void SetVersions(const std::string& desktop, const std::string& client, const std::string& codename);

std::string DesktopVersion();  // the window's version list, key "desktop"
std::string ClientVersion();   // the "X-Client-Version" header; the engine's version string
std::string Codename();        // the window's version list, key "codename"

}  // namespace solvaren::config
