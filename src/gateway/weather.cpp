/*
 * Answers the weather tool with two HTTP requests: a geocoding search for the place name, using
 * only its first result, then a forecast request for that place's coordinates asking for four
 * current readings. Each reply body is parsed strictly into a small struct, and a missing field, a
 * wrong JSON type or a wrong length becomes its own error text. Any failure ends get_weather with
 * an error whose prefix names the stage that failed. Both requests share the setup built by
 * get_request, and the place's name, region, country and rounded readings are joined into one
 * line.
 */
#include "gateway/weather.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "core/json.hpp"
#include "core/settings.hpp"
#include "http/http.hpp"

namespace quorl::gateway::weather {
namespace {

// One geocoding result. Country and admin1 may be absent; only the first result of a reply is ever
// used.
struct GeoResult {
  std::string name;
  std::optional<std::string> country;
  std::optional<std::string> admin1;
  double latitude = 0;
  double longitude = 0;
};

// The four current readings named in the forecast URL. weather_code is held in 64 bits, but
// read_weather_response admits only values that fit in 32.
struct WeatherCurrent {
  double temperature = 0;
  double humidity = 0;
  double wind_speed = 0;
  std::int64_t weather_code = 0;
};

// A missing field and a value that is not a JSON number give different error texts, each naming
// the field.
Result<double> read_number(const json::Record& record, std::string_view field) {
  const json::Json* value = record.raw(field);
  if (value == nullptr) return fail("missing field `{}`", field);
  if (!value->is_number()) {
    return fail("invalid type: {}, expected f64 for `{}`", json::type_name(*value), field);
  }
  return value->get<double>();
}

// Fields are read in declaration order, so the first bad one is the one reported. name is
// required, country and admin1 may be missing, and latitude and longitude must be numbers.
Result<GeoResult> read_geo_result(const json::Json& value) {
  auto record = json::Record::open(value, "GeoResult",
                                   {"name", "country", "admin1", "latitude", "longitude"});
  if (!record) return fail(record.error());
  GeoResult out;
  auto name = record->text("name");
  if (!name) return fail(name.error());
  out.name = std::move(*name);
  auto country = record->optional_text("country");
  if (!country) return fail(country.error());
  out.country = std::move(*country);
  auto admin1 = record->optional_text("admin1");
  if (!admin1) return fail(admin1.error());
  out.admin1 = std::move(*admin1);
  auto latitude = read_number(*record, "latitude");
  if (!latitude) return fail(latitude.error());
  out.latitude = *latitude;
  auto longitude = read_number(*record, "longitude");
  if (!longitude) return fail(longitude.error());
  out.longitude = *longitude;
  return out;
}

// The results of a geocoding reply (none when the member is absent or null).
Result<std::vector<GeoResult>> read_geo_response(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return fail(parsed.error());
  // A top-level array passes only with exactly one element, matching the one-member struct; for
  // example, [a, b] fails with "invalid length 2, ...".
  if (parsed->is_array() && parsed->size() != 1) {
    return fail("invalid length {}, expected struct GeoResponse with 1 element", parsed->size());
  }
  auto record = json::Record::open(*parsed, "GeoResponse", {"results"});
  if (!record) return fail(record.error());
  std::vector<GeoResult> results;
  const json::Json* list = record->raw("results");
  // An absent or null results member means no match, which get_weather reports as "Location not
  // found".
  if (list == nullptr || list->is_null()) return results;
  if (!list->is_array()) {
    return fail("invalid type: {}, expected a sequence for `results`", json::type_name(*list));
  }
  // A single bad item fails the whole reply, even when the other items are sound.
  for (const auto& item : *list) {
    auto result = read_geo_result(item);
    if (!result) return fail(result.error());
    results.push_back(std::move(*result));
  }
  return results;
}

Result<WeatherCurrent> read_weather_response(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return fail(parsed.error());
  if (parsed->is_array() && parsed->size() != 1) {
    return fail("invalid length {}, expected struct WeatherResponse with 1 element",
                parsed->size());
  }
  auto outer = json::Record::open(*parsed, "WeatherResponse", {"current"});
  if (!outer) return fail(outer.error());
  const json::Json* current = outer->raw("current");
  // Unlike results in the geocoding reply, current is required.
  if (current == nullptr) return fail("missing field `current`");
  auto record = json::Record::open(
      *current, "WeatherCurrent",
      {"temperature_2m", "relative_humidity_2m", "wind_speed_10m", "weather_code"});
  if (!record) return fail(record.error());
  WeatherCurrent out;
  auto temperature = read_number(*record, "temperature_2m");
  if (!temperature) return fail(temperature.error());
  auto humidity = read_number(*record, "relative_humidity_2m");
  if (!humidity) return fail(humidity.error());
  auto wind = read_number(*record, "wind_speed_10m");
  if (!wind) return fail(wind.error());
  // weather_code must be an integer, and a value outside 32 bits, for example 3000000000, is
  // refused here even though the field is 64 bits wide.
  auto code = record->i64("weather_code");
  if (!code) return fail(code.error());
  if (*code < std::numeric_limits<std::int32_t>::min() ||
      *code > std::numeric_limits<std::int32_t>::max()) {
    return fail("invalid value: integer `{}`, expected i32 for `weather_code`", *code);
  }
  out.temperature = *temperature;
  out.humidity = *humidity;
  out.wind_speed = *wind;
  out.weather_code = *code;
  return out;
}

// Both requests share this setup: the endpoints' timeout, applied to each request separately, and
// redirects followed.
http::Request get_request(std::string url, const Endpoints& endpoints) {
  http::Request request;
  request.url = std::move(url);
  request.timeout = endpoints.timeout;
  request.follow_redirects = true;
  return request;
}

}  // namespace

// Each base comes from its environment variable when that is set, else from the public default;
// the timeout keeps its default.
Endpoints Endpoints::from_settings() {
  Endpoints endpoints;
  endpoints.geocoding_base = settings::env_or("QUORL_WEATHER_GEOCODING_URL", kDefaultGeocodingUrl);
  endpoints.forecast_base = settings::env_or("QUORL_WEATHER_FORECAST_URL", kDefaultForecastUrl);
  return endpoints;
}

// Groups of WMO codes. Gaps such as 4 to 44, 58 to 60 or 87 to 94, and any negative code, fall
// through to "Unknown".
std::string_view describe_weather_code(std::int64_t code) {
  if (code == 0) return "Clear sky";
  if (code == 1) return "Mainly clear";
  if (code == 2) return "Partly cloudy";
  if (code == 3) return "Overcast";
  if (code == 45 || code == 48) return "Foggy";
  if (code >= 51 && code <= 55) return "Drizzle";
  if (code == 56 || code == 57) return "Freezing drizzle";
  if (code >= 61 && code <= 65) return "Rain";
  if (code == 66 || code == 67) return "Freezing rain";
  if (code >= 71 && code <= 75) return "Snowfall";
  if (code == 77) return "Snow grains";
  if (code >= 80 && code <= 82) return "Rain showers";
  if (code == 85 || code == 86) return "Snow showers";
  if (code == 95) return "Thunderstorm";
  if (code >= 96 && code <= 99) return "Thunderstorm with hail";
  return "Unknown";
}

// For example, 2.5 prints as "2", 3.5 as "4", 11.6 as "12" and -0.3 as "-0".
std::string format_whole(double value) {
  // nearbyint rounds in the default mode, halves to even; the sign of a
  // negative value that rounds to zero survives as -0.
  return fmt::format("{:.0f}", std::nearbyint(value));
}

asio::awaitable<Result<std::string>> get_weather(std::optional<std::string> location,
                                                 Endpoints endpoints) {
  // An absent location and an empty one give the same error, before any request is made.
  if (!location || location->empty()) co_return fail("Location is required");

  // Every argument of a co_await below is a named value: temporaries bound
  // to references across a suspension are not safe with every compiler.
  std::string geo_url = http::join(
      endpoints.geocoding_base, "/v1/search?name=" + http::percent_encode(*location) + "&count=1");
  // The query carries the percent-encoded name and count=1, so the service is asked for a single
  // match.
  http::Request geo_request = get_request(std::move(geo_url), endpoints);
  auto geo = co_await http::fetch(std::move(geo_request));
  // A transport failure and a reply that will not parse have different prefixes, so the log shows
  // which stage went wrong.
  if (!geo) co_return fail("Failed to geocode location: {}", geo.error());
  auto results = read_geo_response(geo->body);
  if (!results) co_return fail("Failed to parse geocoding response: {}", results.error());
  if (results->empty()) co_return fail("Location not found: {}", *location);

  // The place text is the name, then the region, then the country, each added only when present:
  // for example "Berlin, Land Berlin, Germany", or just "Berlin".
  const GeoResult& place = results->front();
  std::string place_text = place.name;
  if (place.admin1) place_text += ", " + *place.admin1;
  if (place.country) place_text += ", " + *place.country;

  // Coordinates are written with four decimals, so 52.52437 becomes 52.5244. The current list
  // names the same four fields that read_weather_response requires.
  const std::string forecast_path = fmt::format(
      "/v1/forecast?latitude={:.4f}&longitude={:.4f}&current=temperature_2m,"
      "relative_humidity_2m,wind_speed_10m,weather_code",
      place.latitude, place.longitude);
  http::Request forecast_request =
      get_request(http::join(endpoints.forecast_base, forecast_path), endpoints);
  auto forecast = co_await http::fetch(std::move(forecast_request));
  if (!forecast) co_return fail("Failed to fetch weather: {}", forecast.error());
  auto current = read_weather_response(forecast->body);
  if (!current) co_return fail("Failed to parse weather response: {}", current.error());

  // Units are fixed in this text and are not read from the reply; the three readings are rounded
  // by format_whole.
  co_return fmt::format("{}: {}°C, {}, Wind: {} km/h, Humidity: {}%", place_text,
                        format_whole(current->temperature),
                        describe_weather_code(current->weather_code),
                        format_whole(current->wind_speed), format_whole(current->humidity));
}

}  // namespace quorl::gateway::weather
