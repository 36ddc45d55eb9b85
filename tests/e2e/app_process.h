#pragma once
// Starts the e2e application in a child process and talks to its driver over pipes.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tw::test {

// Writes the settings file the program reads at start, in the folders AppProcess moves into `home`.
void write_settings(const std::filesystem::path& home, const nlohmann::json& settings);

// A script for the start of every document (the driver's "at_document_start"), counting in window.__stale what
// reaches it: in a document with the bridge it registers callbacks under the first `callbacks` numbers, as the
// page's own would be; in any other it defines a receiver of its own under the bridge's name, as a remote page may.
std::string stale_traffic_probe(int callbacks);

class AppProcess {
 public:
  // Starts the program with these arguments; the environment is the test's, with HOME and the XDG folders
  // moved into `home`, and `extra_env` entries ("NAME=value") in place of the test's own.
  AppProcess(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& home,
             const std::vector<std::string>& extra_env = {});
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;

  // Waits for the driver's {"ready":true}; false when the program ended or the time ran out first.
  bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(90));
  // Sends one request and waits for its answer line.
  std::optional<nlohmann::json> request(const nlohmann::json& req,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(90));
  // Runs a function body in the page; its value, or the error text as {"error": ...}.
  nlohmann::json js(const std::string& body, std::chrono::milliseconds timeout = std::chrono::seconds(90));
  void send(const nlohmann::json& req);
  // What the page shows, {"href", "done" (it has loaded), "bridge" (typeof window.__TW_IPC__)}, polled until it
  // has loaded and `until` holds, for some 20 seconds at most; the last look.
  nlohmann::json wait_shown(const std::function<bool(const nlohmann::json&)>& until);
  // Sends the window to `url` from the page shown; what it shows once its address is `url`, or the last look.
  nlohmann::json show(const std::string& url);
  // Waits for the program to end; its exit status (128 + signal when killed), or none on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The program's process id (-1 when it could not be started).
  int pid() const { return pid_; }
  // Everything the program wrote on standard error so far (read at exit).
  const std::string& err() const { return err_; }

 private:
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  int pid_ = -1;
  int in_ = -1, out_ = -1, errfd_ = -1;
  std::string out_buf_, err_;
  std::optional<int> status_;
};

}  // namespace tw::test
