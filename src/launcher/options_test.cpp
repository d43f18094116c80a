#include "launcher/options.h"

#include <gtest/gtest.h>

#include <map>

namespace launcher {
namespace {

EnvGet NoEnv() {
  return [](std::string_view) { return std::nullopt; };
}

Options Parse(std::vector<std::string> args, EnvGet env = NoEnv()) {
  return ParseOptions(args, env);
}

std::string Failure(std::vector<std::string> args) {
  try {
    Parse(args);
  } catch (const UsageError& e) {
    return e.Message();
  }
  return "<no failure>";
}

TEST(ParseOptionsTest, DefaultsAndEnvironment) {
  Options o = Parse({});
  EXPECT_EQ(o.port, 8765);
  EXPECT_FALSE(o.no_browser || o.self_test || o.dev);
  EXPECT_EQ(o.data_dir, "");
  EXPECT_EQ(o.dev_token, "jqx");
  EXPECT_EQ(o.frontend_url, "http://127.0.0.1:5173");

  std::map<std::string, std::string, std::less<>> vars = {{"TAVRIN_DEV_TOKEN", ""},
                                                          {"TAVRIN_FRONTEND_URL", "http://x:1"}};
  o = Parse({}, [&](std::string_view n) -> std::optional<std::string> {
    auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_EQ(o.dev_token, "");  // set to empty is a value
  EXPECT_EQ(o.frontend_url, "http://x:1");
}

TEST(ParseOptionsTest, AcceptedForms) {
  EXPECT_EQ(Parse({"--po=80"}).port, 80);
  EXPECT_TRUE(Parse({"--no"}).no_browser);
  EXPECT_TRUE(Parse({"--dev"}).dev);  // exact name wins over --dev-token
  EXPECT_EQ(Parse({"--port= 8080 "}).port, 8080);
  EXPECT_EQ(Parse({"--port", "8_080"}).port, 8080);
  EXPECT_EQ(Parse({"--port", "0"}).port, 0);
  EXPECT_EQ(Parse({"--port", "1", "--port", "2"}).port, 2);
  Options o = Parse({"--data-dir", " d ", "--dev-t=", "--fr", "u", "--native-exe=/n/x", "--se"});
  EXPECT_EQ(o.data_dir, " d ");
  EXPECT_EQ(o.dev_token, "");
  EXPECT_EQ(o.frontend_url, "u");
  EXPECT_EQ(o.native_exe, "/n/x");
  EXPECT_TRUE(o.self_test);
  // A value taken from the next argument is not read again as an option.
  EXPECT_EQ(Parse({"--data-dir", "-h"}).data_dir, "-h");
}

TEST(ParseOptionsTest, NegativePortValueIsReadAsValueThenRefused) {
  EXPECT_EQ(Failure({"--port", "-5"}), "argument --port: invalid int value: '-5'");
}

TEST(ParseOptionsTest, Failures) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--d"}, "ambiguous option: --d could match --data-dir, --dev, --dev-token"},
      {{"--"},
       "ambiguous option: -- could match --data-dir, --dev, --dev-token, --frontend-url, "
       "--help, --native-exe, --no-browser, --port, --self-test"},
      {{"--port", "--dev"}, "argument --port: expected one argument"},
      {{"--data-dir"}, "argument --data-dir: expected one argument"},
      {{"--port", "8__080"}, "argument --port: invalid int value: '8__080'"},
      {{"--port", "80.0"}, "argument --port: invalid int value: '80.0'"},
      {{"--port="}, "argument --port: invalid int value: ''"},
      {{"--port", "abc"}, "argument --port: invalid int value: 'abc'"},
      {{"--port", "65536"}, "argument --port: invalid int value: '65536'"},
      {{"--port", "99999999999999999999"},
       "argument --port: invalid int value: '99999999999999999999'"},
      {{"--dev=1"}, "argument --dev: ignored explicit argument '1'"},
      {{"--help=x"}, "argument --help: ignored explicit argument 'x'"},
      {{"--help", "--bogus"}, "help"},
      {{"-h"}, "help"},
      {{"--bogus", "--help"}, "unrecognized arguments: --bogus"},
      {{"x", "--port", "1"}, "unrecognized arguments: x --port 1"},
      {{"--dev", "-h=1"}, "unrecognized arguments: -h=1"},
      {{"--fold-journal", "d"}, "unrecognized arguments: --fold-journal"},
      {{"--network-helper"}, "unrecognized arguments: --network-helper"},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(Failure(args), want) << args[0];
}

}  // namespace
}  // namespace launcher
