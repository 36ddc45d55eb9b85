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

constexpr char kHttpBackend[] = "/usr/lib/git-core/git-http-backend";

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct Request {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (base::ascii_iequals(k, name)) return v;
    return std::nullopt;
  }
};

// Reads more bytes into `data`; false at the end of the connection or when the server stops.
bool read_more(int fd, std::string& data, const std::atomic<bool>& stopping) {
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 50) == 0)
    if (stopping) return false;
  char buf[65536];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  data.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<Request> read_request(int fd, const std::atomic<bool>& stopping) {
  std::string data;
  std::size_t header_end;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos)
    if (!read_more(fd, data, stopping)) return std::nullopt;
  Request req;
  std::string_view head(data.data(), header_end);
  std::size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const std::size_t sp1 = request_line.find(' ');
  const std::size_t sp2 = request_line.rfind(' ');
  req.method = std::string(request_line.substr(0, sp1));
  req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t next = head.find("\r\n", pos);
    if (next == std::string_view::npos) next = head.size();
    const std::string_view line = head.substr(pos, next - pos);
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos)
      req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(base::trim(line.substr(colon + 1))));
    pos = next + 2;
  }
  if (req.header("Expect") && base::ascii_iequals(*req.header("Expect"), "100-continue"))
    send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  std::string rest = data.substr(header_end + 4);
  if (auto te = req.header("Transfer-Encoding"); te && base::ascii_iequals(*te, "chunked")) {
    // Chunks: size line, data, CRLF; a zero size ends the body.
    while (true) {
      std::size_t eol;
      while ((eol = rest.find("\r\n")) == std::string::npos)
        if (!read_more(fd, rest, stopping)) return std::nullopt;
      const std::size_t size = std::stoul(rest.substr(0, eol), nullptr, 16);
      while (rest.size() < eol + 2 + size + 2)
        if (!read_more(fd, rest, stopping)) return std::nullopt;
      req.body.append(rest, eol + 2, size);
      rest.erase(0, eol + 2 + size + 2);
      if (size == 0) break;
    }
  } else if (auto length = req.header("Content-Length")) {
    const std::size_t want = std::stoul(*length);
    while (rest.size() < want)
      if (!read_more(fd, rest, stopping)) return std::nullopt;
    req.body = rest.substr(0, want);
  }
  return req;
}

// Runs the CGI program with the request and gives its whole output.
std::optional<std::string> run_backend(const std::vector<std::string>& env, const std::string& body) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(kHttpBackend), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, kHttpBackend, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return std::nullopt;
  }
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
  writer.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  return output;
}

}  // namespace

GitHttpServer::GitHttpServer(GitHttpOptions options) : options_(std::move(options)) {
  ::signal(SIGPIPE, SIG_IGN);  // a backend that ends early must not end the test with it
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 64);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

GitHttpServer::~GitHttpServer() {
  stopping_ = true;
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(connections_);
  }
  for (auto& t : threads) t.join();
}

std::string GitHttpServer::url(std::string_view name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::string(name);
}

std::vector<GitHttpRequest> GitHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void GitHttpServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++open_;
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
      --open_;
    });
  }
}

void GitHttpServer::serve(int fd) {
  // One connection may carry several requests (git keeps it alive).
  while (!stopping_) {
    auto req = read_request(fd, stopping_);
    if (!req) return;
    GitHttpRequest record{req->method, req->target, false, ""};
    if (auto auth = req->header("Authorization"); auth && auth->starts_with("Basic ")) {
      record.credentials = base::base64_decode(auth->substr(6)).value_or("");
      record.authorized = record.credentials == options_.user + ":" + options_.password;
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(record);
    }
    if (!record.authorized && options_.require_auth) {
      const std::string body = "authentication required\n";
      send_all(fd, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"git\"\r\nContent-Type: text/plain\r\n"
                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      continue;
    }

    const std::size_t query_at = req->target.find('?');
    const std::string path = req->target.substr(0, query_at);
    const std::string query = query_at == std::string::npos ? "" : req->target.substr(query_at + 1);
    const std::chrono::milliseconds delay = path.ends_with("/git-receive-pack") ? options_.receive_pack_delay
                                            : path.ends_with("/git-upload-pack") ? options_.upload_pack_delay
                                                                                 : std::chrono::milliseconds(0);
    if (delay.count() > 0) {
      // The slow push, pull or clone: wait, but notice a client that went away.
      const auto until = std::chrono::steady_clock::now() + delay;
      while (!stopping_ && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 20) > 0) {
          char probe;
          if (::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return;
        }
      }
      if (stopping_) return;
    }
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
    if (!send_all(fd, reply) || !send_all(fd, body)) return;
  }
}

}  // namespace tw::test
