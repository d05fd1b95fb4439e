/*
 * Tests the weather lookup against one local HTTP fake that answers both the geocoding search and
 * the forecast request. WeatherFake holds the bodies and the search status to serve, builds
 * Endpoints pointing at itself, and records each request. Tests can therefore check the one-line
 * answer, the exact query strings or the error text. Geocoding runs before the forecast, and its
 * coordinates fill the forecast query. The later tests cover the rounding helper, the weather code
 * table, unreachable and slow services, and the tool entry that reads its base addresses from
 * environment settings.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "block_on.hpp"
#include "fake_gateway/fake_gateway.hpp"
#include "fake_http/fake_http.hpp"
#include "gateway/local_tools.hpp"
#include "gateway/weather.hpp"
#include "test_support.hpp"

namespace quorl::gateway::weather {
namespace {

using namespace std::chrono_literals;
using test::block_on;

// The fixed tail of each forecast query after the coordinates, asking for the four current values
// that the answer line uses.
constexpr const char* kForecastQuery =
    "&current=temperature_2m,relative_humidity_2m,wind_speed_10m,weather_code";

// One fake service for both APIs; each answers with the body it is given.
class WeatherFake {
 public:
  // The handlers capture this and read the bodies at request time, so tests can set geo_body,
  // geo_status and forecast_body after construction.
  WeatherFake() {
    // Only the search handler uses geo_status. The forecast handler never sets a status.
    http_.server().Get("/v1/search", [this](const httplib::Request&, httplib::Response& res) {
      res.status = geo_status;
      res.set_content(geo_body, "application/json");
    });
    http_.server().Get("/v1/forecast", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(forecast_body, "application/json");
    });
  }

  // The geocoding base ends in a slash and the forecast base does not. The expected request lines
  // show that both still yield a single-slash path.
  Endpoints endpoints() const {
    Endpoints e;
    e.geocoding_base = http_.url() + "/";
    e.forecast_base = http_.url();
    e.timeout = 10s;
    return e;
  }

  // Blocks until get_weather finishes, so each test reads the result synchronously.
  Result<std::string> ask(std::optional<std::string> location) {
    return block_on(get_weather(std::move(location), endpoints()));
  }

  std::vector<std::string> requests() const { return http_.requests(); }

  int geo_status = 200;
  std::string geo_body;
  std::string forecast_body;

 private:
  // Declared last, so it is destroyed before the strings its handlers read.
  test::FakeHttpServer http_;
};

// Only the first search result is used, and the second is ignored. 21.5 shows as 22 and 11.04 as
// 11. The search name is percent-encoded from UTF-8 with count=1. The longitude -46.63611 is sent
// as -46.6361.
TEST(Weather, PlaceAndCurrentWeatherMakeOneLine) {
  WeatherFake fake;
  fake.geo_body =
      R"({"results":[{"id":1,"name":"S\u00e3o Paulo","admin1":"S\u00e3o Paulo","country":"Brazil",)"
      R"("latitude":-23.5475,"longitude":-46.63611},{"name":"Other","latitude":0,"longitude":0}]})";
  fake.forecast_body =
      R"({"latitude":-23.5,"current":{"time":"2026-01-01T12:00","temperature_2m":21.5,)"
      R"("relative_humidity_2m":64,"wind_speed_10m":11.04,"weather_code":97}})";
  auto answer = fake.ask("S\xC3\xA3o Paulo");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer,
            "S\xC3\xA3o Paulo, S\xC3\xA3o Paulo, Brazil: 22\xC2\xB0"
            "C, Thunderstorm with hail, "
            "Wind: 11 km/h, Humidity: 64%");
  EXPECT_EQ(
      fake.requests(),
      (std::vector<std::string>{
          "GET /v1/search?name=S%C3%A3o%20Paulo&count=1",
          std::string("GET /v1/forecast?latitude=-23.5475&longitude=-46.6361") + kForecastQuery}));
}

// A missing admin1 or country is left out of the place text. An empty admin1 still yields an empty
// segment between commas, as in "X, , C". In the array form, a null field is skipped like a
// missing one.
TEST(Weather, PlaceTextsAndNumbersAsTabled) {
  struct Case {
    const char* geo_result;
    const char* current;
    const char* answer;
  };
  const std::vector<Case> cases = {
      {R"({"name":"Oslo","latitude":59.91,"longitude":10.75})",
       R"({"temperature_2m":22.5,"relative_humidity_2m":80.5,"wind_speed_10m":0.5,"weather_code":0})",
       "Oslo: 22\xC2\xB0"
       "C, Clear sky, Wind: 0 km/h, Humidity: 80%"},
      {R"({"name":"Nuuk","country":"Greenland","latitude":64.18,"longitude":-51.72})",
       R"({"temperature_2m":-0.3,"relative_humidity_2m":90,"wind_speed_10m":1.5,"weather_code":73})",
       "Nuuk, Greenland: -0\xC2\xB0"
       "C, Snowfall, Wind: 2 km/h, Humidity: 90%"},
      {R"({"name":"X","admin1":"","country":"C","latitude":1,"longitude":2})",
       R"({"temperature_2m":-1.5,"relative_humidity_2m":2.5,"wind_speed_10m":3,"weather_code":4})",
       "X, , C: -2\xC2\xB0"
       "C, Unknown, Wind: 3 km/h, Humidity: 2%"},
      // Records may come as arrays of their fields in order.
      {R"(["Bergen",null,"Vestland",60.39,5.32])", R"([7.49, 88, 30.2, 61])",
       "Bergen, Vestland: 7\xC2\xB0"
       "C, Rain, Wind: 30 km/h, Humidity: 88%"},
  };
  // A fresh fake per case, so no body or request log carries over.
  for (const auto& c : cases) {
    WeatherFake fake;
    fake.geo_body = std::string(R"({"results":[)") + c.geo_result + "]}";
    fake.forecast_body = std::string(R"({"current":)") + c.current + "}";
    auto answer = fake.ask("somewhere");
    ASSERT_TRUE(answer) << c.geo_result << ": " << answer.error();
    EXPECT_EQ(*answer, c.answer);
  }
  // Halves round to even: 21.5 becomes 22, 22.5 stays 22, 0.5 becomes 0 and -2.5 becomes -2. A
  // small negative such as -0.3 keeps its sign as "-0". The same rounding shows in the table
  // above, where -1.5 becomes -2 and humidity 80.5 becomes 80.
  EXPECT_EQ(format_whole(21.5), "22");
  EXPECT_EQ(format_whole(22.5), "22");
  EXPECT_EQ(format_whole(-0.3), "-0");
  EXPECT_EQ(format_whole(0.5), "0");
  EXPECT_EQ(format_whole(2.4999), "2");
  EXPECT_EQ(format_whole(-2.5), "-2");
}

TEST(Weather, CoordinatesAreWrittenWithFourDecimals) {
  WeatherFake fake;
  fake.geo_body = R"({"results":[{"name":"Q","latitude":52.52437,"longitude":-0.12775}]})";
  fake.forecast_body =
      R"({"current":{"temperature_2m":1,"relative_humidity_2m":1,"wind_speed_10m":1,"weather_code":1}})";
  ASSERT_TRUE(fake.ask("Q"));
  // Index 1 is the forecast request, because the search is always logged first when it succeeds.
  EXPECT_EQ(fake.requests().at(1),
            std::string("GET /v1/forecast?latitude=52.5244&longitude=-0.1278") + kForecastQuery);
}

// Whole ranges share one text, so 51 through 55 all give Drizzle. Gaps such as 4, 47, 58 and 76,
// and values outside 0..99 such as 100 and -1, give Unknown.
TEST(Weather, WeatherCodesAsTabled) {
  const std::vector<std::pair<std::int64_t, std::string_view>> codes = {
      {0, "Clear sky"},
      {1, "Mainly clear"},
      {2, "Partly cloudy"},
      {3, "Overcast"},
      {4, "Unknown"},
      {45, "Foggy"},
      {48, "Foggy"},
      {47, "Unknown"},
      {51, "Drizzle"},
      {52, "Drizzle"},
      {54, "Drizzle"},
      {55, "Drizzle"},
      {56, "Freezing drizzle"},
      {57, "Freezing drizzle"},
      {58, "Unknown"},
      {61, "Rain"},
      {62, "Rain"},
      {64, "Rain"},
      {65, "Rain"},
      {66, "Freezing rain"},
      {67, "Freezing rain"},
      {71, "Snowfall"},
      {72, "Snowfall"},
      {74, "Snowfall"},
      {75, "Snowfall"},
      {76, "Unknown"},
      {77, "Snow grains"},
      {80, "Rain showers"},
      {81, "Rain showers"},
      {82, "Rain showers"},
      {85, "Snow showers"},
      {86, "Snow showers"},
      {95, "Thunderstorm"},
      {96, "Thunderstorm with hail"},
      {97, "Thunderstorm with hail"},
      {98, "Thunderstorm with hail"},
      {99, "Thunderstorm with hail"},
      {100, "Unknown"},
      {-1, "Unknown"},
  };
  for (const auto& [code, text] : codes) EXPECT_EQ(describe_weather_code(code), text) << code;
}

// The HTTP status does not decide the outcome. A 400 with a JSON error body counts as "location
// not found", while a 503 with an HTML body fails to parse. Decoding is strict, rejecting a
// missing field, a string latitude, a duplicated key, a float weather code and an integer beyond
// the i32 range.
TEST(Weather, ErrorsAsTabled) {
  const std::string good_geo = R"({"results":[{"name":"P","latitude":1,"longitude":2}]})";
  const std::string good_forecast =
      R"({"current":{"temperature_2m":1,"relative_humidity_2m":1,"wind_speed_10m":1,"weather_code":1}})";
  struct Case {
    std::string geo;
    int geo_status;
    std::string forecast;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"{}", 200, good_forecast, "Location not found: Nowhere Land"},
      {R"({"results":null})", 200, good_forecast, "Location not found: Nowhere Land"},
      {R"({"results":[]})", 200, good_forecast, "Location not found: Nowhere Land"},
      {R"({"error":true,"reason":"Parameter count must be between 1 and 100."})", 400,
       good_forecast, "Location not found: Nowhere Land"},
      {"<html>busy</html>", 503, good_forecast, "Failed to parse geocoding response: "},
      {R"({"results":[{"latitude":1,"longitude":2}]})", 200, good_forecast,
       "Failed to parse geocoding response: missing field `name`"},
      {R"({"results":[{"name":"P","latitude":"1","longitude":2}]})", 200, good_forecast,
       "Failed to parse geocoding response: invalid type: string, expected f64 for `latitude`"},
      {R"({"results":[],"results":[]})", 200, good_forecast,
       "Failed to parse geocoding response: duplicate field `results`"},
      {good_geo, 200, R"({"error":true,"reason":"bad"})",
       "Failed to parse weather response: missing field `current`"},
      {good_geo, 200,
       R"({"current":{"temperature_2m":1,"relative_humidity_2m":1,"wind_speed_10m":1,"weather_code":3.0}})",
       "Failed to parse weather response: invalid type: float"},
      {good_geo, 200,
       R"({"current":{"temperature_2m":1,"relative_humidity_2m":1,"wind_speed_10m":1,"weather_code":4294967296}})",
       "Failed to parse weather response: invalid value: integer `4294967296`, expected i32"},
  };
  for (const auto& c : cases) {
    WeatherFake fake;
    fake.geo_body = c.geo;
    fake.geo_status = c.geo_status;
    fake.forecast_body = c.forecast;
    auto answer = fake.ask("Nowhere Land");
    ASSERT_FALSE(answer) << c.geo << " " << c.forecast;
    // Only the prefix is compared, so parser detail after it may vary.
    EXPECT_TRUE(answer.error().starts_with(c.error_prefix)) << answer.error();
  }
}

// Both a missing and an empty location fail before any request. The tool entry given a JSON null
// location reports the same error. The fake's request log stays empty across all of these.
TEST(Weather, NoLocationMakesNoRequest) {
  WeatherFake fake;
  for (const auto& location : std::vector<std::optional<std::string>>{std::nullopt, ""}) {
    auto answer = fake.ask(location);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Location is required");
  }
  EXPECT_EQ(block_on(local_tools::execute_local_tool("get_weather", "{\"location\":null}")).error,
            "Location is required");
  EXPECT_TRUE(fake.requests().empty());
}

TEST(Weather, UnreachableAndSlowServicesFail) {
  Endpoints down;
  // An unused local port gives a connection failure at the first step, which is labelled as
  // geocoding.
  down.geocoding_base = "http://127.0.0.1:" + std::to_string(test::unused_port());
  down.forecast_base = down.geocoding_base;
  auto unreachable = block_on(get_weather("Paris", down));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("Failed to geocode location: "))
      << unreachable.error();

  WeatherFake fake;
  fake.geo_body = R"({"results":[{"name":"P","latitude":1,"longitude":2}]})";
  Endpoints half = fake.endpoints();
  // Only the forecast base points at the dead port, showing that a failure at the second step
  // carries its own prefix.
  half.forecast_base = down.geocoding_base;
  auto no_forecast = block_on(get_weather("Paris", half));
  ASSERT_FALSE(no_forecast);
  EXPECT_TRUE(no_forecast.error().starts_with("Failed to fetch weather: ")) << no_forecast.error();

  // This server has no forecast route, and none is needed: the search handler's 2 s sleep exceeds
  // the 200 ms timeout, so geocoding fails first.
  test::FakeHttpServer slow;
  slow.server().Get("/v1/search", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(2s);
    res.set_content("{}", "application/json");
  });
  Endpoints slow_endpoints;
  slow_endpoints.geocoding_base = slow.url();
  slow_endpoints.timeout = 200ms;
  auto timed_out = block_on(get_weather("Paris", slow_endpoints));
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().starts_with("Failed to geocode location: Timeout was reached"))
      << timed_out.error();
}

// The tool entry takes no Endpoints, so these environment variables are its only way to reach the
// fake.
TEST(Weather, TheToolReadsItsAddressesFromTheSettings) {
  WeatherFake fake;
  fake.geo_body =
      R"({"results":[{"name":"Lima","country":"Peru","latitude":-12,"longitude":-77}]})";
  fake.forecast_body =
      R"({"current":{"temperature_2m":19,"relative_humidity_2m":70,"wind_speed_10m":9,"weather_code":2}})";
  test::ScopedEnv geocoding("QUORL_WEATHER_GEOCODING_URL", fake.endpoints().geocoding_base);
  test::ScopedEnv forecast("QUORL_WEATHER_FORECAST_URL", fake.endpoints().forecast_base);
  const auto answer =
      block_on(local_tools::execute_local_tool("get_weather", "{\"location\":\"Lima\"}"));
  // An empty error string marks success.
  EXPECT_EQ(answer.error, "");
  EXPECT_EQ(answer.result,
            "Lima, Peru: 19\xC2\xB0"
            "C, Partly cloudy, Wind: 9 km/h, Humidity: 70%");

  // A nullopt value unsets the variable, so from_settings must fall back to its built-in public
  // service bases.
  const test::ScopedEnv unset_geocoding("QUORL_WEATHER_GEOCODING_URL", std::nullopt);
  const test::ScopedEnv unset_forecast("QUORL_WEATHER_FORECAST_URL", std::nullopt);
  const Endpoints defaults = Endpoints::from_settings();
  EXPECT_EQ(defaults.geocoding_base, "https://geocoding-api.open-meteo.com");
  EXPECT_EQ(defaults.forecast_base, "https://api.open-meteo.com");
}

}  // namespace
}  // namespace quorl::gateway::weather
