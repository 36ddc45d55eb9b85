#include "support/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "base/text.h"

namespace tw::test {
namespace {

// Reads more bytes into `data`; false at the end of the connection or when the server stops.
bool read_more(int fd, std::string& data, const std::atomic<bool>& stopping) {
  // Polling in 50 ms slices lets a connection with nothing to read notice stopping within about
  // that time; a poll error (-1) leaves the loop and falls through to recv.
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 50) == 0)
    if (stopping) return false;
  char buf[65536];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  // Zero means the peer closed and a negative value an error; both end the request with false.
  if (n <= 0) return false;
  data.append(buf, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

// Header names compare case-insensitively, and when a name repeats the first one sent wins.
std::optional<std::string> HttpTestRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::ascii_iequals(k, name)) return v;
  return std::nullopt;
}

LoopbackListener::LoopbackListener(Serve serve) : serve_(std::move(serve)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below reads back which one it picked.
  addr.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("the loopback test server could not listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started only after port_ and listen_fd_ are set, since the loop uses both.
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackListener::~LoopbackListener() {
  // Order matters: the flag and the shutdown end accept_loop within one 50 ms poll, the acceptor
  // is joined before the socket is closed so it never polls a closed descriptor, and once it is
  // joined connections_ can no longer grow, so the swap below catches every thread.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(connections_);
  }
  // Joined outside the lock; a serve that reads through read_http_request sees stopping and
  // returns, so these joins finish.
  for (auto& t : threads) t.join();
}

void LoopbackListener::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // Timeouts and poll errors just go round to check stopping again.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // The connection's thread owns fd and closes it after serve returns, so serve itself leaves fd
    // open.
    connections_.emplace_back([this, fd] {
      serve_(fd);
      ::close(fd);
    });
  }
}

// Loops because send may take only part of the data; MSG_NOSIGNAL turns a closed peer into a
// failed send instead of SIGPIPE, and any error or zero-byte send returns false with the rest
// unsent.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<HttpTestRequest> read_http_request(int fd, const std::atomic<bool>& stopping) {
  std::string data;
  std::size_t header_end;
  // Reads until the blank line that ends the head; bytes past it already belong to the body and
  // carry over into rest below.
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos)
    if (!read_more(fd, data, stopping)) return std::nullopt;
  HttpTestRequest req;
  std::string_view head(data.data(), header_end);
  std::size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  // The method runs to the first space and the target lies between the first and last space, so
  // "GET /a?b HTTP/1.1" gives GET and /a?b.
  const std::size_t sp1 = request_line.find(' ');
  const std::size_t sp2 = request_line.rfind(' ');
  req.method = std::string(request_line.substr(0, sp1));
  req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  // With no CRLF in the head there is only a request line and no headers to parse.
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t next = head.find("\r\n", pos);
    if (next == std::string_view::npos) next = head.size();
    const std::string_view line = head.substr(pos, next - pos);
    // Lines with no colon are skipped; the value after the colon passes through base::trim.
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos)
      req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(base::trim(line.substr(colon + 1))));
    pos = next + 2;
  }
  // Answered before the body is read, so a client waiting for 100 Continue goes on to send it.
  if (req.header("Expect") && base::ascii_iequals(*req.header("Expect"), "100-continue"))
    send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  std::string rest = data.substr(header_end + 4);
  if (auto te = req.header("Transfer-Encoding"); te && base::ascii_iequals(*te, "chunked")) {
    // Chunks: size line, data, CRLF; a zero size ends the body.
    while (true) {
      std::size_t eol;
      while ((eol = rest.find("\r\n")) == std::string::npos)
        if (!read_more(fd, rest, stopping)) return std::nullopt;
      // The size line is hex: "1a\r\n" gives eol 2 and size 26, so the loop waits for 2 + 2 + 26 +
      // 2 = 32 bytes, the size line, its CRLF, the data and the closing CRLF.
      const std::size_t size = std::stoul(rest.substr(0, eol), nullptr, 16);
      while (rest.size() < eol + 2 + size + 2)
        if (!read_more(fd, rest, stopping)) return std::nullopt;
      req.body.append(rest, eol + 2, size);
      rest.erase(0, eol + 2 + size + 2);
      // A zero-size chunk appends nothing and ends the body once its two CRLFs are erased.
      if (size == 0) break;
    }
  } else if (auto length = req.header("Content-Length")) {
    const std::size_t want = std::stoul(*length);
    while (rest.size() < want)
      if (!read_more(fd, rest, stopping)) return std::nullopt;
    // Bytes past Content-Length that came in the same reads are dropped; with neither header the
    // body stays empty.
    req.body = rest.substr(0, want);
  }
  return req;
}

}  // namespace tw::test
