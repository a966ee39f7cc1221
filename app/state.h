#ifndef KORVANTA_APP_STATE_H_
#define KORVANTA_APP_STATE_H_

#include <nlohmann/json.hpp>
#include <string_view>

#include "app/app.h"

namespace korvanta::app {

/// The window's first-run screen: "welcome" (neither linked nor welcomed),
/// "link" (not linked), "telegram" (not signed in), else "home".
std::string_view screen(bool welcomed, bool paired, std::string_view tg);

/// The state object the window polls: 27 keys, built fresh from the App,
/// taking each of its mutexes alone. Never fails.
nlohmann::json state(const App& app);

}  // namespace korvanta::app

#endif  // KORVANTA_APP_STATE_H_
