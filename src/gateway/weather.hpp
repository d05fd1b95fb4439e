#pragma once
// The agent's weather tool: the place from the Open-Meteo geocoding API, then
// its current weather from the Open-Meteo forecast API, as one line of text.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/result.hpp"

namespace quorl::gateway::weather {

inline constexpr const char* kDefaultGeocodingUrl = "https://geocoding-api.open-meteo.com";
inline constexpr const char* kDefaultForecastUrl = "https://api.open-meteo.com";

struct Endpoints {
  std::string geocoding_base = kDefaultGeocodingUrl;
  std::string forecast_base = kDefaultForecastUrl;
  // Each of the two requests.
  std::chrono::milliseconds timeout{20000};

  // QUORL_WEATHER_GEOCODING_URL and QUORL_WEATHER_FORECAST_URL, or the
  // public addresses.
  static Endpoints from_settings();
};

// "Clear sky", "Rain", ... for a WMO weather interpretation code; "Unknown"
// for codes outside the table.
std::string_view describe_weather_code(std::int64_t code);

// A number as a whole number: halves go to the even neighbour, and a
// negative value that comes to zero is written "-0".
std::string format_whole(double value);

// "Berlin, Land Berlin, Germany: 22°C, Overcast, Wind: 11 km/h, Humidity:
// 64%", or an error text ("Location is required", "Location not found: {}",
// "Failed to geocode location: {}", ...).
asio::awaitable<Result<std::string>> get_weather(std::optional<std::string> location,
                                                 Endpoints endpoints);

}  // namespace quorl::gateway::weather
