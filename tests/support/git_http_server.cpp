/*
 * Serves git smart-HTTP on a loopback listener: each accepted connection runs serve, which reads
 * requests one after another on that connection, records each with its Basic credentials under the
 * mutex, and answers 401 when authentication is required and not given. Otherwise it may wait out
 * the configured push or fetch delay, then runs git-http-backend as a CGI child with the request's
 * method, path, query and a few headers in its environment and the body on its standard input. The
 * CGI header block is turned into an HTTP/1.1 status line and headers, with a Content-Length of
 * the body that follows.
 */
#include "support/git_http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <utility>

#include "base/crypto.h"
#include "base/text.h"

extern char** environ;

namespace tw::test {
namespace {

// posix_spawn is given this path directly, so PATH is not searched for the backend.
constexpr char kHttpBackend[] = "/usr/lib/git-core/git-http-backend";

// Runs the CGI program with the request and gives its whole output.
std::optional<std::string> run_backend(const std::vector<std::string>& env, const std::string& body) {
  int in[2], out[2];
  // Both pipes are close-on-exec; the dup2 actions copy the child's ends onto descriptors 0 and 1,
  // and dup2 clears the flag on the copies, so the backend keeps only its standard input and
  // output.
  if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> envp;
  // envp points into env's strings, so env must stay alive until posix_spawn returns; the trailing
  // nullptr ends the array as execve requires.
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(kHttpBackend), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, kHttpBackend, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // The parent's copies of the child's ends are closed before this check, so that reading sees end
  // of file once the backend exits.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return std::nullopt;
  }
  // The body is written on its own thread while this one reads: a body larger than the pipe
  // buffer, or a backend that writes before reading all its input, would otherwise block both
  // sides. Closing fd ends the backend's input.
  std::thread writer([fd = in[1], &body] {
    std::string_view rest = body;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  std::string output;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // Joined before returning because the thread holds a reference to body; the exit status is not
  // checked, so a failing backend still yields whatever it printed.
  writer.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  return output;
}

}  // namespace

// open_ counts connections being served, which open_connections reports.
GitHttpServer::GitHttpServer(GitHttpOptions options)
    : options_(std::move(options)), listener_([this](int fd) {
        ++open_;
        serve(fd);
        --open_;
      }) {
  ::signal(SIGPIPE, SIG_IGN);  // a backend that ends early must not end the test with it
}

GitHttpServer::~GitHttpServer() = default;

std::string GitHttpServer::url(std::string_view name) const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/" + std::string(name);
}

std::vector<GitHttpRequest> GitHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void GitHttpServer::serve(int fd) {
  // One connection may carry several requests (git keeps it alive).
  const auto& stopping = listener_.stopping();
  // stopping is the listener's flag, also passed to read_http_request and checked in the delay
  // loop.
  while (!stopping) {
    auto req = read_http_request(fd, stopping);
    if (!req) return;
    GitHttpRequest record{req->method, req->target, false, ""};
    // Credentials are the decoded text after "Basic "; text that fails to decode is recorded as
    // empty. With the default user and password "tok", only "x-access-token:tok" is authorized.
    if (auto auth = req->header("Authorization"); auth && auth->starts_with("Basic ")) {
      record.credentials = base::base64_decode(auth->substr(6)).value_or("");
      record.authorized = record.credentials == options_.user + ":" + options_.password;
    }
    {
      std::lock_guard lock(mu_);
      // Refused requests are recorded too, so tests can see unauthenticated attempts.
      requests_.push_back(record);
    }
    // The 401 carries a Basic challenge and the connection stays open for the client's retry.
    if (!record.authorized && options_.require_auth) {
      const std::string body = "authentication required\n";
      send_all(fd, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"git\"\r\nContent-Type: text/plain\r\n"
                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      continue;
    }

    // Splits at the first '?': "/r.git/info/refs?service=git-upload-pack" gives path
    // "/r.git/info/refs" and query "service=git-upload-pack".
    const std::size_t query_at = req->target.find('?');
    const std::string path = req->target.substr(0, query_at);
    const std::string query = query_at == std::string::npos ? "" : req->target.substr(query_at + 1);
    // Chosen by path suffix alone, so info/refs requests are never delayed, only the pack
    // exchange.
    const std::chrono::milliseconds delay = path.ends_with("/git-receive-pack") ? options_.receive_pack_delay
                                            : path.ends_with("/git-upload-pack") ? options_.upload_pack_delay
                                                                                 : std::chrono::milliseconds(0);
    if (delay.count() > 0) {
      // The slow push, pull or clone: wait, but notice a client that went away.
      const auto until = std::chrono::steady_clock::now() + delay;
      while (!stopping && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 20) > 0) {
          char probe;
          // After poll reports an event, a peek that reads nothing (orderly close) or fails means
          // the client left, and the backend is never run.
          if (::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return;
        }
      }
      if (stopping) return;
    }
    // The backend gets only this environment; REMOTE_USER is options_.user whether or not the
    // request was authorized.
    std::vector<std::string> env = {
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        "GIT_PROJECT_ROOT=" + options_.project_root.string(),
        "GIT_HTTP_EXPORT_ALL=1",
        "GIT_CONFIG_NOSYSTEM=1",
        "HOME=" + options_.project_root.string(),
        "GATEWAY_INTERFACE=CGI/1.1",
        "SERVER_PROTOCOL=HTTP/1.1",
        "REQUEST_METHOD=" + req->method,
        "PATH_INFO=" + path,
        "QUERY_STRING=" + query,
        "REMOTE_USER=" + options_.user,
        "REMOTE_ADDR=127.0.0.1",
        "CONTENT_LENGTH=" + std::to_string(req->body.size()),
    };
    if (auto type = req->header("Content-Type")) env.push_back("CONTENT_TYPE=" + *type);
    if (auto encoding = req->header("Content-Encoding")) env.push_back("HTTP_CONTENT_ENCODING=" + *encoding);
    if (auto protocol = req->header("Git-Protocol")) env.push_back("GIT_PROTOCOL=" + *protocol);
    auto output = run_backend(env, req->body);
    if (!output) {
      send_all(fd, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    // CGI output: header lines (a "Status:" among them), a blank line, the body.
    std::size_t split = output->find("\r\n\r\n");
    // skip is the separator's length: 4 for CRLF CRLF, 2 for LF LF; with neither, the whole output
    // counts as headers and the body is empty.
    std::size_t skip = 4;
    if (split == std::string::npos) {
      split = output->find("\n\n");
      skip = 2;
    }
    if (split == std::string::npos) split = output->size(), skip = 0;
    std::string status = "200 OK";
    std::string headers;
    std::string_view head(output->data(), split);
    while (!head.empty()) {
      const std::size_t eol = head.find('\n');
      std::string_view line = head.substr(0, eol);
      if (line.ends_with('\r')) line.remove_suffix(1);
      // "Status: 404 Not Found" becomes "HTTP/1.1 404 Not Found"; other non-empty lines are passed
      // on with CRLF endings, and without a Status line the reply is 200 OK.
      if (line.starts_with("Status:")) {
        status = std::string(base::trim(line.substr(7)));
      } else if (!line.empty()) {
        headers += std::string(line) + "\r\n";
      }
      if (eol == std::string_view::npos) break;
      head.remove_prefix(eol + 1);
    }
    const std::string_view body = std::string_view(*output).substr(std::min(output->size(), split + skip));
    std::string reply = "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // A failed send ends the connection; otherwise the loop reads the next request on it.
    if (!send_all(fd, reply) || !send_all(fd, body)) return;
  }
}

}  // namespace tw::test
