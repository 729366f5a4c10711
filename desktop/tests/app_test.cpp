// The application configuration, the embedded page and the command dispatcher.
#include <fstream>
#include <future>
#include <sstream>

#include "desktop_config.h"
#include "dispatch.h"
#include "support.h"

namespace quellmar::desktop {
namespace {

// Reads a page source from the UI directory in binary mode, so the decoded asset can be compared
// with it byte for byte; a file that cannot be opened gives an empty string, not an error.
std::string read_source(const std::string& name) {
  std::ifstream in(std::string(QUELLMAR_UI_DIR) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// api_base is set before build_app_config because the content security policy is built from it:
// connect-src keeps the scheme, host and port ":8443" and drops the "/api" path.
TEST(AppConfig, WindowPolicyIconAndPage) {
  test::settings().api_base = "https://api.quellmar.example:8443/api";
  shell::AppConfig config = build_app_config();
  EXPECT_EQ(config.product_name, "quellmar");
  EXPECT_EQ(config.version, "0.1.0");
  ASSERT_EQ(config.windows.size(), 1u);
  const auto& w = config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "quellmar");
  EXPECT_EQ(w.start_page, "index.html");
  EXPECT_EQ(w.width, 380);
  EXPECT_EQ(w.height, 580);
  EXPECT_FALSE(w.resizable);
  EXPECT_TRUE(w.centred);
  EXPECT_TRUE(w.after_load_script.empty());
  EXPECT_EQ(
      config.content_security_policy,
      "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src https://api.quellmar.example:8443");
  EXPECT_EQ(config.default_window_icon.width, 32);
  EXPECT_EQ(config.default_window_icon.height, 32);
  // 4096 bytes is 32 × 32 pixels at four bytes (RGBA) each.
  EXPECT_EQ(config.default_window_icon.rgba.size(), 4096u);

  // Each page is stored under its file name with a leading slash, and asset->size is the length of
  // the compressed stream; EXPECT_LT checks that the stored stream is shorter than the source it
  // decodes to.
  for (const char* name : {"index.html", "app.js", "style.css"}) {
    const shell::Asset* asset = config.assets.find(std::string("/") + name);
    ASSERT_NE(asset, nullptr) << name;
    auto decoded = shell::brotli_decode(asset->brotli, asset->size);
    ASSERT_TRUE(decoded) << name;
    EXPECT_EQ(*decoded, read_source(name)) << name;
    EXPECT_LT(asset->size, decoded->size()) << name;
  }
  EXPECT_EQ(config.assets.find("/missing.html"), nullptr);
  EXPECT_EQ(config.assets.count, 3u);
}

// Decoding must fail on a stream cut in half, on a stream with one extra zero byte after its end,
// and on a null pointer of length zero.
TEST(Assets, DamagedStreamsAreRefused) {
  shell::AppConfig config = build_app_config();
  const shell::Asset* page = config.assets.find("/index.html");
  ASSERT_NE(page, nullptr);
  EXPECT_FALSE(shell::brotli_decode(page->brotli, page->size / 2));  // cut short
  std::vector<unsigned char> longer(page->brotli, page->brotli + page->size);
  longer.push_back(0);
  EXPECT_FALSE(shell::brotli_decode(longer.data(), longer.size()));  // trailing bytes
  EXPECT_EQ(shell::brotli_decode(nullptr, 0), std::nullopt);
}

// The path is dropped, an explicit port is kept, and a URL that is only scheme and host comes back
// unchanged.
TEST(Origin, SchemeAndHostOnly) {
  EXPECT_EQ(origin_of("https://api.quellmar.example/api"), "https://api.quellmar.example");
  EXPECT_EQ(origin_of("https://127.0.0.1:4443/api"), "https://127.0.0.1:4443");
  EXPECT_EQ(origin_of("https://h"), "https://h");
}

class DispatchTest : public test::CommandTest {
 protected:
  // Dispatches and waits for the reply; nullopt when the call was not taken.
  std::optional<shell::CallResult> call(std::string name, nlohmann::json args) {
    // The promise lives in a shared_ptr that the reply callback holds, so the callback can still
    // complete it safely after call has returned on a timeout.
    auto promise = std::make_shared<std::promise<shell::CallResult>>();
    auto future = promise->get_future();
    shell::Invocation inv{std::move(name), std::move(args),
                          [promise](shell::CallResult r) { promise->set_value(std::move(r)); }};
    // A false return means the dispatcher did not take the call, so no reply is waited for.
    if (!dispatch_command(inv, *app_, runtime_->executor())) return std::nullopt;
    // The ten-second bound turns a reply that never comes into a failed result with the error
    // "hang" instead of blocking the test.
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      return shell::CallResult{false, {}, "hang"};
    return future.get();
  }
};

// Names are matched exactly: other case, spaces, a newline or a suffix all refuse the call, and no
// request reaches the API; the not-found message keeps the name as given, so "login " yields two
// spaces.
TEST_F(DispatchTest, OnlyTheFourNamesExactly) {
  for (const char* name :
       {"Login", "login ", " regions", "REGIONS", "", "status", "connect\n", "disconnect2"})
    EXPECT_EQ(call(name, nlohmann::json::object()), std::nullopt) << name;
  EXPECT_EQ(shell::command_not_found("login "), "Command login  not found");
  EXPECT_TRUE(api->requests().empty());
}

// Without a token, regions and connect fail with "not logged in", while disconnect succeeds with a
// null value even with nothing to end; login ignores the extra key and stores the token from the
// reply.
TEST_F(DispatchTest, RoutesToTheCommands) {
  auto r = call("regions", nlohmann::json::object());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, "not logged in");
  r = call("connect", {{"regionId", "de-fra"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, "not logged in");
  r = call("disconnect", nullptr);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->value, nullptr);

  api->script({{"POST /api/auth/login", {{{"body", R"({"token":"t"})"}}}}});
  r = call("login", {{"email", "e"}, {"password", "p"}, {"extra", 1}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok) << r->error;
  EXPECT_EQ(app_->login_token, "t");
}

// The error names the first key that fails, checked email before password; a null value counts as
// present but not a string, and an array instead of an object counts as the key missing.
TEST_F(DispatchTest, ArgumentsMustBePresentTexts) {
  struct Case {
    const char* command;
    nlohmann::json args;
    std::string error;
  } cases[] = {
      {"login", {{"password", "p"}}, "invalid args `email` for command `login`: missing required key email"},
      {"login",
       {{"email", "e"}},
       "invalid args `password` for command `login`: missing required key password"},
      {"login",
       {{"email", "e"}, {"password", nullptr}},
       "invalid args `password` for command `login`: expected a string"},
      {"connect", {{"regionId", 3}}, "invalid args `regionId` for command `connect`: expected a string"},
      {"connect", nlohmann::json::array({"de-fra"}),
       "invalid args `regionId` for command `connect`: missing required key regionId"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.args);
    ASSERT_TRUE(r) << c.command;
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->error, c.error);
  }
  // Argument errors are reported before any request is sent.
  EXPECT_TRUE(api->requests().empty());
}

}  // namespace
}  // namespace quellmar::desktop
