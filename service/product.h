#ifndef KORVANTA_SERVICE_PRODUCT_H_
#define KORVANTA_SERVICE_PRODUCT_H_

// The product's own names and addresses.

namespace korvanta::signal {

/// The application identifier; also the key store's service name.
inline constexpr char kApplicationId[] = "trade.korvanta.reader";

/// The web terminal's scraper page as shown to users (host and path, no
/// scheme), where pairing codes are made and chats are picked.
inline constexpr char kScraperPage[] = "terminal.korvanta.io/razezud";

/// The default service base address for pairing (the `api_url` setting).
inline constexpr char kDefaultApiUrl[] =
    "https://api.korvanta.trade/terminal/razezud";

}  // namespace korvanta::signal

#endif  // KORVANTA_SERVICE_PRODUCT_H_
