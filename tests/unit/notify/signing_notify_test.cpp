/*
 * Tests the client that asks a signing service to send an invitation. validate_signing_origin
 * trims and vets the service's origin, validate_notify_token trims and vets the token, and
 * outcome_from_name maps reply names to outcomes. notify_signing_app chains these: the origin is
 * checked first, then the token, and only then is one POST sent. notify_agreement wraps that call
 * as an app command that answers JSON. Exchanges run against a loopback HttpServer whose scripted
 * reply is set before each call, and every failure comes back as a NotifyError carrying a code and
 * a user-facing message.
 */
#include "commands/notify/signing_notify.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "commands/notify/notify_commands.h"
#include "runtime/runtime.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

// Needed by posix_spawnp below, which hands the test's own environment to openssl.
extern char** environ;

namespace tw::commands::notify {
namespace {

using namespace std::chrono_literals;
using test::HttpServer;
using test::HttpTestRequest;
using test::HttpTestResponse;

// Expected message texts. Some are matched whole, others only by prefix because the rest depends
// on the reply.
const std::string kNotJsonPrefix = "The signing app's reply was not the JSON this app expects (";
const std::string kNoOutcome = "The signing app's reply carried no outcome, so what happened to the invitation is unknown.";
const std::string kShape = "That signing link is not a shape this app recognises, so nothing was sent.";

TEST(ValidateSigningOrigin, AcceptsAndNormalises) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://signing", "https://signing"},
      {"https://signing///", "https://signing"},
      {"  https://signing/ \t", "https://signing"},
      {"\xc2\xa0https://signing\xe3\x80\x80", "https://signing"},
      {"http://localhost", "http://localhost"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://localhost:5173", "http://localhost:5173"},
      {"http://localhost:5173/", "http://localhost:5173"},
      {"http://127.0.0.1:", "http://127.0.0.1:"},
      {"https://a-b.c:8443", "https://a-b.c:8443"},
  };
  for (const auto& [origin, normalised] : cases) {
    auto r = validate_signing_origin(origin);
    ASSERT_TRUE(r.ok()) << origin << ": " << r.error();
    EXPECT_EQ(*r, normalised);
  }
}

TEST(ValidateSigningOrigin, RefusesWithTheReason) {
  const std::string no_host = "it names no host";
  const std::string plain = "plain http is only allowed for a local signing app";
  const std::string scheme = "it does not begin with https://";
  const std::string bare = "it must be a bare origin — no path, query or credentials";
  const std::string chars = "its host contains characters a hostname cannot";
  const std::pair<const char*, const std::string&> cases[] = {
      {"https://", no_host},           {"https:///", no_host},          {" https:// ", no_host},
      {"http://signing", plain},       {"http://localhost.x", plain},   {"http://127.0.0.10", plain},
      {"http://localhostx:80", plain}, {"http://", scheme},             {"ftp://x", scheme},
      {"HTTPS://x", scheme},           {"Https://x", scheme},           {"localhost", scheme},
      {"", scheme},                    {"   ", scheme},                 {"https://x/a", bare},
      {"https://x?q", bare},           {"https://x#f", bare},           {"https://user@x", bare},
      {"http://localhost:1/api", bare}, {"https://exa mple", chars},    {"https://b\xc3\xbc" "cher", chars},
      {"https://x_y", chars},
  };
  for (const auto& [origin, reason] : cases) {
    auto r = validate_signing_origin(origin);
    ASSERT_FALSE(r.ok()) << origin << " was accepted";
    EXPECT_EQ(r.error(), reason) << origin;
  }
}

// The 512 limit counts characters, not bytes. 512 three-byte characters (1536 bytes) pass, and one
// more fails, just as 512 and 513 ASCII letters do. Inner whitespace and control characters fail
// as BadToken with the shape message.
TEST(ValidateNotifyToken, TrimsAndChecksTheShape) {
  std::string multibyte_512;
  for (int i = 0; i < 512; ++i) multibyte_512 += "\xe2\x82\xac";  // U+20AC, three bytes each
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  abc-DEF_123  ", "abc-DEF_123"},
      {"\xc2\xa0tok\xe2\x80\xa8", "tok"},
      {multibyte_512, multibyte_512},
      {" " + multibyte_512 + " ", multibyte_512},
      {multibyte_512 + "\xe2\x82\xac", std::nullopt},
      {std::string(512, 'a'), std::string(512, 'a')},
      {std::string(513, 'a'), std::nullopt},
      {"ab cd", std::nullopt},
      {"ab\tcd", std::nullopt},
      {"ab\xc2\xa0" "cd", std::nullopt},   // U+00A0 inside
      {"ab\x01" "cd", std::nullopt},
      {"ab\x7f" "cd", std::nullopt},
      {"ab\xc2\x80" "cd", std::nullopt},   // U+0080
  };
  for (const auto& [token, expected] : cases) {
    auto r = validate_notify_token(token);
    if (expected) {
      ASSERT_TRUE(r.ok()) << token;
      EXPECT_EQ(*r, *expected);
    } else {
      ASSERT_FALSE(r.ok()) << token;
      EXPECT_EQ(r.error().code, NotifyErrorCode::BadToken);
      EXPECT_EQ(r.error().message, kShape) << token;
    }
  }
  // A token that trims to nothing gets its own message rather than the shape refusal.
  for (const char* empty : {"", "   ", "\t\n\r", "\xe3\x80\x80"}) {
    auto r = validate_notify_token(empty);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "There is no signing link to send an invitation for.");
  }
}

// Names are matched exactly: lowercase, trailing blanks, empty and unlisted names all map to
// Unknown instead of failing.
TEST(OutcomeFromName, ExactNamesOnly) {
  const std::pair<const char*, NotifyOutcome> cases[] = {
      {"SENT", NotifyOutcome::Sent},
      {"SKIPPED_PHONE", NotifyOutcome::SkippedPhone},
      {"NOT_FOUND", NotifyOutcome::NotFound},
      {"RATE_LIMITED", NotifyOutcome::RateLimited},
      {"SEND_UNAVAILABLE", NotifyOutcome::SendUnavailable},
      {"SEND_FAILED", NotifyOutcome::SendFailed},
      {"BAD_REQUEST", NotifyOutcome::BadRequest},
      {"SERVER_ERROR", NotifyOutcome::ServerError},
      {"UNKNOWN", NotifyOutcome::Unknown},
      {"sent", NotifyOutcome::Unknown},
      {"QUEUED", NotifyOutcome::Unknown},
      {"SENT ", NotifyOutcome::Unknown},
      {"", NotifyOutcome::Unknown},
  };
  for (const auto& [name, outcome] : cases) EXPECT_EQ(outcome_from_name(name), outcome) << name;
}

// One exchange with a scripted loopback service.
class NotifyExchange : public ::testing::Test {
 protected:
  // Sets the scripted reply first; the server lambda returns the current reply by copy, so each
  // call answers with what was set just before it.
  Result<NotifyReport, NotifyError> send(HttpTestResponse response, std::string token = "tok-1",
                                         std::chrono::milliseconds timeout = 5s) {
    reply = std::move(response);
    return notify_signing_app(server.url(""), token, timeout);
  }
  // On an unexpected success this returns an Internal "resolved" error instead of calling error()
  // on a success, so the caller's message checks simply fail.
  NotifyError refusal(HttpTestResponse response) {
    auto r = send(std::move(response));
    EXPECT_FALSE(r.ok());
    return r.ok() ? NotifyError{NotifyErrorCode::Internal, "resolved"} : r.error();
  }
  static HttpTestResponse json_reply(int status, std::string body) {
    return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
  }

  // Declared before server so that reply already exists when the server's lambda, which reads it
  // through this, is built.
  HttpTestResponse reply;
  HttpServer server{[this](const HttpTestRequest&) { return reply; }};
};

// The token is trimmed but its multi-byte character is kept byte for byte in the body, and the
// unknown "extra" field is ignored. Exactly one POST goes to /api/notify, and it carries no Expect
// header.
TEST_F(NotifyExchange, PostsTheTrimmedTokenToTheNotifyPath) {
  auto r = send(json_reply(200, R"({"outcome":"SENT","maskedContact":"c***@example.com","extra":1})"),
                "  tok-\xc3\xa9  ");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->outcome, NotifyOutcome::Sent);
  EXPECT_EQ(r->masked_contact, "c***@example.com");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/notify");
  EXPECT_EQ(requests[0].body, "{\"token\":\"tok-\xc3\xa9\"}");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), "tarnwick-os/0.8.0");
  EXPECT_FALSE(requests[0].header("Expect").has_value());
}

// The outcome is read from the body whatever the HTTP status. maskedContact survives only as a
// non-empty string: null, "", a number or an array becomes nullopt. An unrecognised name is still
// a success, with outcome Unknown.
TEST_F(NotifyExchange, ReadsTheOutcomeWhateverTheStatus) {
  const std::tuple<int, const char*, NotifyOutcome, std::optional<std::string>> cases[] = {
      {429, R"({"outcome":"RATE_LIMITED"})", NotifyOutcome::RateLimited, std::nullopt},
      {404, R"({"outcome":"NOT_FOUND","maskedContact":null})", NotifyOutcome::NotFound, std::nullopt},
      {200, R"({"outcome":"SKIPPED_PHONE","maskedContact":"+97*****12"})", NotifyOutcome::SkippedPhone, "+97*****12"},
      {200, R"({"outcome":"QUEUED","maskedContact":"x"})", NotifyOutcome::Unknown, "x"},
      {200, R"({"outcome":"sent"})", NotifyOutcome::Unknown, std::nullopt},
      {200, R"({"outcome":"SENT","maskedContact":""})", NotifyOutcome::Sent, std::nullopt},
      {200, R"({"outcome":"SENT","maskedContact":42})", NotifyOutcome::Sent, std::nullopt},
      {200, R"({"outcome":"SENT","maskedContact":["a"]})", NotifyOutcome::Sent, std::nullopt},
  };
  for (const auto& [status, body, outcome, masked] : cases) {
    auto r = send(json_reply(status, body));
    ASSERT_TRUE(r.ok()) << body << ": " << r.error().message;
    EXPECT_EQ(r->outcome, outcome) << body;
    EXPECT_EQ(r->masked_contact, masked) << body;
  }
}

// Each of these bodies is valid JSON but holds no string "outcome" member, so all of them fail the
// same way.
TEST_F(NotifyExchange, RepliesWithoutAnOutcome) {
  for (const char* body : {R"({"outcome":null})", "[]", R"({"maskedContact":"x"})", R"({"outcome":3})", "\"SENT\""}) {
    const auto e = refusal(json_reply(200, body));
    EXPECT_EQ(e.code, NotifyErrorCode::BadResponse) << body;
    EXPECT_EQ(e.message, kNoOutcome) << body;
  }
}

TEST_F(NotifyExchange, BodiesThatAreNotJsonOrCannotBeRead) {
  // An HTML error page, and a redirect that is read as the answer instead of being followed.
  for (HttpTestResponse r : {HttpTestResponse{.status = 500, .body = "<html><body>Oops</body></html>"},
                             HttpTestResponse{.status = 301, .headers = {{"Location", "/elsewhere"}}, .body = "<a>"},
                             HttpTestResponse{.status = 301, .headers = {{"Location", "https://other/"}}}}) {
    // The request count must rise by exactly one; following the redirect would add a second
    // request.
    const auto before = server.requests().size();
    const auto e = refusal(r);
    EXPECT_EQ(e.code, NotifyErrorCode::BadResponse);
    EXPECT_TRUE(e.message.starts_with(kNotJsonPrefix)) << e.message;
    EXPECT_TRUE(e.message.ends_with(").")) << e.message;
    EXPECT_EQ(server.requests().size(), before + 1);
  }

  // 70000 bytes exceed the 65536-byte limit, even though every byte is a space.
  const auto too_long = refusal(json_reply(200, std::string(70000, ' ')));
  EXPECT_EQ(too_long.code, NotifyErrorCode::BadResponse);
  EXPECT_EQ(too_long.message, "The signing app's reply could not be read (the reply is longer than 65536 bytes).");

  const auto not_utf8 = refusal(json_reply(200, "{\"outcome\":\"SENT\xff\"}"));
  EXPECT_EQ(not_utf8.message, "The signing app's reply could not be read (the reply is not valid UTF-8).");

  // content_length promises 500 bytes while the body is far shorter, so the reply is cut short.
  const auto cut = refusal({.body = R"({"outcome":"SENT"})", .content_length = 500});
  EXPECT_EQ(cut.code, NotifyErrorCode::BadResponse);
  EXPECT_TRUE(cut.message.starts_with("The signing app's reply could not be read (")) << cut.message;
}

// The time-out is NETWORK wherever it strikes: before the headers, or while the body trickles in after them.
TEST_F(NotifyExchange, ASilentServiceIsANetworkFailure) {
  // Each trickle gap of 1 s is shorter than the 1500 ms limit, but the 18-byte body needs about 18
  // s in total. A Network failure here therefore shows the limit bounds the whole exchange, not
  // each silence alone.
  const std::pair<const char*, HttpTestResponse> cases[] = {
      {"silent", {.body = R"({"outcome":"SENT"})", .delay = 2s}},
      {"trickling", {.body = R"({"outcome":"SENT"})", .chunk_size = 1, .chunk_delay = 1s}},
  };
  for (const auto& [name, response] : cases) {
    auto r = send(response, "tok", 1500ms);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().code, NotifyErrorCode::Network) << name << ": " << r.error().message;
    EXPECT_TRUE(r.error().message.starts_with("The signing app could not be reached (")) << r.error().message;
    EXPECT_TRUE(r.error().message.ends_with(
        "), so no invitation was emailed. The link itself is live — copy it and send it by hand."));
  }
}

// Nothing refused before sending reaches the server. A path in the origin gives BadOrigin with the
// "bare origin" reason inside the message.
TEST(NotifySigningApp, RefusedInputSendsNothing) {
  HttpServer server([](const HttpTestRequest&) { return HttpTestResponse{.body = R"({"outcome":"SENT"})"}; });
  auto bad_origin = notify_signing_app(server.url("/api"), "tok");
  ASSERT_FALSE(bad_origin.ok());
  EXPECT_EQ(bad_origin.error().code, NotifyErrorCode::BadOrigin);
  EXPECT_EQ(bad_origin.error().message,
            "The signing app's address is not one this app will call (it must be a bare origin — no path, query or "
            "credentials). It is set in app/src/lib/agreement/links, or by VITE_SIGNING_BASE_URL.");
  // The origin is checked first, even when the token is bad too.
  EXPECT_EQ(notify_signing_app("ftp://x", "").error().code, NotifyErrorCode::BadOrigin);

  auto bad_token = notify_signing_app(server.url(""), "a b");
  ASSERT_FALSE(bad_token.ok());
  EXPECT_EQ(bad_token.error().code, NotifyErrorCode::BadToken);
  EXPECT_TRUE(server.requests().empty());
}

TEST(NotifySigningApp, NothingListeningIsANetworkFailure) {
  std::string origin;
  {
    HttpServer gone([](const HttpTestRequest&) { return HttpTestResponse{}; });
    origin = gone.url("");
  }
  auto r = notify_signing_app(origin, "tok");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, NotifyErrorCode::Network);
}

TEST(NotifySigningApp, AnUnusablePortIsANetworkFailure) {
  // 99999 lies beyond the 16-bit port range; the call still fails as Network rather than
  // BadOrigin.
  auto r = notify_signing_app("http://127.0.0.1:99999", "tok");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, NotifyErrorCode::Network);
}

TEST(NotifySigningApp, LoopbackBypassesAnyProxy) {
  HttpServer server([](const HttpTestRequest&) { return HttpTestResponse{.body = R"({"outcome":"SENT"})"}; });
  // Each proxy variable points at port 1, where nothing listens. The loopback call succeeding,
  // with the request seen by the server, shows the variables were not used.
  test::ScopedEnv lower("http_proxy", "http://127.0.0.1:1");
  test::ScopedEnv upper("HTTP_PROXY", "http://127.0.0.1:1");
  test::ScopedEnv all("ALL_PROXY", "http://127.0.0.1:1");
  auto r = notify_signing_app(server.url(""), "tok");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(server.requests().size(), 1u);
}

// A TLS server on loopback with a self-signed certificate, run by the system's openssl tool.
class SelfSignedServer {
 public:
  // If making the key and certificate fails, pid_ stays -1, so running() is false and the test
  // stops at its ASSERT. Otherwise s_server is spawned with its output sent to /dev/null. Startup
  // is then polled for up to 100 × 50 ms = 5 s, until a connect succeeds.
  SelfSignedServer() {
    const std::string cert = (dir_ / "cert.pem").string();
    const std::string key = (dir_ / "key.pem").string();
    // The paths are single-quoted because the command line goes through the shell.
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout '" + key +
                             "' -out '" + cert + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) return;
    port_ = free_port();
    const std::string accept = "127.0.0.1:" + std::to_string(port_);
    const char* argv[] = {"openssl", "s_server", "-quiet", "-www", "-accept", accept.c_str(),
                          "-cert", cert.c_str(), "-key", key.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawnp looks openssl up on PATH; if spawning fails, pid_ is set to -1 so running() is
    // false.
    if (posix_spawnp(&pid_, "openssl", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 100 && pid_ > 0 && !listening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Kills and reaps the server, so no openssl process outlives the test.
  ~SelfSignedServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0 && listening(); }
  int port() const { return port_; }

 private:
  // Binding to port 0 lets the kernel choose a free loopback port. The port is read back and the
  // socket closed, so the port is not held for s_server.
  static int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }
  // A connect succeeds only once s_server is accepting, so this doubles as the readiness probe.
  bool listening() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }
  test::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The https origin passes validation, so the refusal comes from the certificate check during the
// exchange and is reported as Network.
TEST(NotifySigningApp, AnUntrustedCertificateIsRefused) {
  SelfSignedServer server;
  ASSERT_TRUE(server.running()) << "openssl s_server did not start";
  auto r = notify_signing_app("https://127.0.0.1:" + std::to_string(server.port()), "tok");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, NotifyErrorCode::Network);
  EXPECT_NE(r.error().message.find("certificate"), std::string::npos) << r.error().message;
}

TEST(NotifyAgreementCommand, AnswersWithTheReportOrTheRecord) {
  HttpServer server([](const HttpTestRequest&) { return HttpTestResponse{.body = R"({"outcome":"SENT"})"}; });
  // The CommandInput carries no app and only the two arguments; block_on waits for the command's
  // outcome.
  auto call = [&](std::string origin, std::string token) {
    return runtime::block_on(
        notify_agreement(app::CommandInput{nullptr, {{"origin", origin}, {"token", token}}}));
  };
  // The trailing slash is dropped from the origin and the token is trimmed. An absent masked
  // contact is written as null.
  const app::Outcome sent = call(server.url("/"), " tok ");
  EXPECT_TRUE(sent.ok);
  EXPECT_EQ(sent.json_text, R"({"outcome":"SENT","maskedContact":null})");

  // An empty token answers a failure record with the code BAD_TOKEN and the empty-link message.
  const app::Outcome refused = call(server.url(""), "");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json_text,
            R"({"code":"BAD_TOKEN","message":"There is no signing link to send an invitation for."})");
}

}  // namespace
}  // namespace tw::commands::notify
