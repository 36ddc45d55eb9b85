// The credential store against the session's real Secret Service (scripts/test starts one with an
// unlocked keyring), a session without a bus, and a private bus whose Secret Service never answers.
#include <gio/gio.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "commands/github/github_connection.h"
#include "platform/credentials.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"

namespace tw::platform {
namespace {

using namespace std::chrono_literals;
namespace gh = commands::github;

// The processes whose parent is this one, after reaping the ended ones.
std::vector<pid_t> live_children() {
  // Reaps every ended child without blocking, so that zombies of earlier tests are gone before the
  // scan. The loop stops when waitpid returns 0 (children still running) or -1 (no children at
  // all).
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  std::vector<pid_t> children;
  // Each numeric entry of /proc is a process. Its stat line holds the parent and the state.
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name sits in parentheses and may itself hold spaces or ')'. Parsing therefore
    // starts after the last ')'.
    const std::size_t comm_end = stat.rfind(')');
    if (comm_end == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    // After the name come the state letter and the parent pid. A process counts only if this
    // process is its parent and it is not a zombie ('Z').
    if (std::sscanf(stat.c_str() + comm_end + 1, " %c %ld", &state, &ppid) == 2 && ppid == ::getpid() && state != 'Z')
      children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

// A session without a bus: GLib would start one of its own, with an empty keyring that answers "no token" and
// outlives the program. The store is then unreachable, the identity stays, and nothing is started.
TEST(SecretServiceStore, WithoutASessionBusVerifyKeepsTheIdentityAndStartsNoProcess) {
  // Daemons that detach from a child of this process come back to it, so none can slip away unseen.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // runtime gives XDG_RUNTIME_DIR an empty folder, so no bus socket from the session's usual
  // runtime folder can be found there.
  test::TempDir dir, runtime;
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  test::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path().c_str());
  auto app = std::make_shared<test::FakeApp>(dir.path());
  const app::SettingsStore::Value record = {{"login", "octo"}, {"avatarUrl", ""}, {"scopes", {"repo"}}};
  app->store()->set(app::kGithubIdentityKey, record);

  // These endpoints point at port 1 on loopback. The expected error is Keychain, so the failure
  // must come from the credential store, not from the network.
  const gh::GithubEndpoints unreached{"http", "127.0.0.1", "127.0.0.1", std::uint16_t{1}, "client-1"};
  auto verified = gh::identity_verify_step(*app, secret_service_store(), unreached);
  ASSERT_FALSE(verified.ok()) << "resolved with " << gh::to_json(verified.value()).dump();
  EXPECT_EQ(verified.error().code, gh::GithubErrorCode::Keychain);
  EXPECT_EQ(verified.error().message,
            "This machine's credential store refused to hand back the GitHub token (no session bus is running: "
            "DBUS_SESSION_BUS_ADDRESS is not set).");
  // A store that cannot be reached must not cost the user the saved identity record.
  EXPECT_EQ(app->store()->get(app::kGithubIdentityKey), record);

  // Leftover children are killed before the expectation, so a failing run leaves nothing running.
  const std::vector<pid_t> left = live_children();
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  EXPECT_TRUE(left.empty()) << left.size() << " processes were started and left running";
}

// A bus of the test's own where a connection holds the Secret Service's name and answers nothing: every call to
// it is dropped before it is dispatched.
class SilentSecretService {
 public:
  // Spawns a private dbus-daemon that prints its address on the pipe, then connects, installs the
  // dropping filter and asks for the Secret Service name. Any failure along the way leaves owned_
  // false, which ready() reports.
  SilentSecretService() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"), const_cast<char*>("--nofork"),
                    const_cast<char*>("--nopidfile"), const_cast<char*>("--print-address=1"), nullptr};
    // posix_spawnp looks dbus-daemon up on PATH. The daemon inherits this process's environment.
    const bool started = ::posix_spawnp(&daemon_, "dbus-daemon", &fa, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // daemon_ goes back to -1 so that the destructor kills nothing.
    if (!started) {
      daemon_ = -1;
      ::close(out[0]);
      return;
    }
    // Reads only up to the first newline. The daemon keeps its output open while it runs, so
    // reading to end of file would wait for it to exit.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);

    // MESSAGE_BUS_CONNECTION makes GIO register with the bus, which gives the connection a unique
    // name so it can own a well-known one.
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!connection_) return;
    // The filter is in place before RequestName. It drops only incoming method calls, so the reply
    // to RequestName, a method return, still gets through.
    g_dbus_connection_add_filter(connection_, drop_calls, nullptr, nullptr);
    // Flag 4 is DBus's DO_NOT_QUEUE: the name is taken now or not at all. The call gives up after
    // 5000 ms.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (reply) {
      guint32 result = 0;
      g_variant_get(reply, "(u)", &result);
      owned_ = result == 1;  // the primary owner
      g_variant_unref(reply);
    }
  }
  // Closes the connection first, then stops the daemon with SIGTERM and reaps it, so no zombie is
  // left behind.
  ~SilentSecretService() {
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
  }
  // A copy would close the same connection and kill the same daemon a second time.
  SilentSecretService(const SilentSecretService&) = delete;

  bool ready() const { return owned_; }
  const std::string& address() const { return address_; }

 private:
  // A GIO filter that returns nullptr drops the message and must release it. Outgoing messages and
  // signals pass unchanged.
  static GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  // -1 means no daemon was started.
  pid_t daemon_ = -1;
  std::string address_;
  GDBusConnection* connection_ = nullptr;
  // True only when RequestName answered 1, the primary owner.
  bool owned_ = false;
};

TEST(SecretServiceStore, AServiceThatNeverAnswersFailsWithKeychainWithinItsLimit) {
  SilentSecretService silent;
  ASSERT_TRUE(silent.ready()) << "no private bus with a silent Secret Service";
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", silent.address().c_str());
  test::TempDir dir;
  auto app = std::make_shared<test::FakeApp>(dir.path());
  app->store()->set(app::kGithubIdentityKey, app::SettingsStore::Value{{"login", "octo"}});
  // The one-second limit given here is the one named in the expected messages.
  const std::unique_ptr<CredentialStore> store = make_secret_service_store(1s);

  // Each call on a thread of its own, so that a call that never ends fails the test instead of holding it.
  const auto within = [](auto call) {
    // The promise is shared because the detached thread may still be running after a timeout, and
    // it must still find the promise alive.
    auto done = std::make_shared<std::promise<gh::GithubError>>();
    auto answer = done->get_future();
    std::thread([done, call] { done->set_value(call()); }).detach();
    // 30 seconds is far over the one-second limit. A call that hangs turns into an Internal "no
    // answer" error, which fails the Keychain check.
    if (answer.wait_for(30s) != std::future_status::ready) return gh::GithubError{gh::GithubErrorCode::Internal, "no answer"};
    return answer.get();
  };
  const std::string limit = "the Secret Service did not answer within 1 second";
  const gh::GithubError read = within([&] {
    auto r = gh::read_github_token(*app, *store);
    // An unexpected success becomes an Internal error with a marker, so the code check fails and
    // shows which call succeeded.
    return r.ok() ? gh::GithubError{gh::GithubErrorCode::Internal, "read"} : r.error();
  });
  EXPECT_EQ(read.code, gh::GithubErrorCode::Keychain);
  EXPECT_EQ(read.message, "This machine's credential store refused to hand back the GitHub token (" + limit + ").");
  const gh::GithubError write = within([&] {
    auto r = gh::store_github_token(*store, "octo", "gho_secret");
    return r.ok() ? gh::GithubError{gh::GithubErrorCode::Internal, "written"} : r.error();
  });
  EXPECT_EQ(write.code, gh::GithubErrorCode::Keychain);
  EXPECT_EQ(write.message, "The GitHub token could not be saved to this machine's credential store (" + limit + ").");
  const gh::GithubError removed = within([&] {
    auto r = gh::delete_github_token(*store, "octo");
    return r.ok() ? gh::GithubError{gh::GithubErrorCode::Internal, "removed"} : r.error();
  });
  EXPECT_EQ(removed.code, gh::GithubErrorCode::Keychain);
  EXPECT_EQ(removed.message,
            "The GitHub token could not be removed from this machine's credential store (" + limit + ").");
}

TEST(SecretServiceStore, AnUnreachableServiceIsAFailureWithItsOwnText) {
  test::TempDir home;
  // The bus address names a socket that cannot exist. DISPLAY is unset. XDG_DATA_HOME points at an
  // empty folder, so any fallback to a file would show up there.
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarnwick-bus");
  test::ScopedEnv display("DISPLAY", nullptr);
  test::ScopedEnv data("XDG_DATA_HOME", home.path().c_str());
  CredentialStore& store = secret_service_store();
  auto entry = credential_entry("com.tarnwick.os.test", "nobody");
  auto read = store.read(*entry);
  ASSERT_FALSE(read.ok());
  // The failure must carry text of its own, not an empty error.
  EXPECT_FALSE(read.error().empty());
  auto written = store.write(*entry, "gho_secret");
  ASSERT_FALSE(written.ok());
  EXPECT_FALSE(store.remove(*entry).ok());
  // Nothing fell back to a file.
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

TEST(SecretServiceStore, WritesReadsReplacesAndRemoves) {
  CredentialStore& store = secret_service_store();
  // The pid in the user name keeps concurrent runs from sharing an entry.
  auto entry = credential_entry("com.tarnwick.os.test", "octo-" + std::to_string(::getpid()));
  ASSERT_TRUE(entry.ok());
  auto probe = store.read(*entry);
  // The first read doubles as a probe: without a reachable service the test is skipped rather than
  // failed.
  if (!probe.ok()) GTEST_SKIP() << "no Secret Service: " << probe.error();
  // A fresh entry reads as holding no value.
  EXPECT_FALSE(probe->has_value());

  ASSERT_TRUE(store.write(*entry, "gho_first").ok());
  EXPECT_EQ(store.read(*entry).value(), "gho_first");
  // A second write replaces the first rather than adding an entry beside it.
  ASSERT_TRUE(store.write(*entry, "gho_second").ok());
  EXPECT_EQ(store.read(*entry).value(), "gho_second");

  // Another user of the same service is another entry.
  auto other = credential_entry("com.tarnwick.os.test", entry->user + "-other");
  EXPECT_FALSE(store.read(*other).value().has_value());

  // remove reports true when it deleted something and false when nothing was there.
  EXPECT_EQ(store.remove(*entry).value(), true);
  EXPECT_EQ(store.remove(*entry).value(), false);
  EXPECT_FALSE(store.read(*entry).value().has_value());

  // Over the limit: refused before the service is asked.
  auto refused = store.write(*entry, std::string(1281, 't'));
  // The refused write must leave nothing behind: the entry still reads as absent.
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(store.read(*entry).value().has_value());
}

}  // namespace
}  // namespace tw::platform
