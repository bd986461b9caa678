/*
 * Accepts loopback connections on one thread and serves each client on a thread of its own: read
 * the request head, record its first line, then refuse or open a tunnel and copy bytes. The mutex
 * guards the stopping flag, the set of open sockets, the connection threads and the recorded
 * lines. Stopping works by shutting sockets down, which makes blocked calls return, so a socket
 * must be in the set before its thread can block on it for long.
 */
#include "support/TestConnectProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace quillora::test {
namespace {

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE. send may
        // take only part of the bytes, hence the loop.
        const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The request's head, up to and including the blank line; none when the
// client went away first.
std::optional<std::string> readHead(int fd) {
    std::string head;
    char c = 0;
    // Reading one byte at a time leaves whatever follows the blank line in the socket, where the
    // relay picks it up as tunnel data. A head that reaches 16 KiB without a blank line counts as
    // none.
    while (head.size() < 16 * 1024) {
        const ssize_t n = recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        head += c;
        if (head.ends_with("\r\n\r\n")) return head;
    }
    return std::nullopt;
}

int connectToLoopback(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Copies bytes both ways until either side closes.
void relay(int a, int b) {
    std::array<char, 16 * 1024> buffer;
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            // Hang-ups and errors go to recv as well, which hands over any bytes still queued and
            // then reports the end.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = recv(fds[i].fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) return;
            if (!writeAll(fds[1 - i].fd,
                          std::string_view(buffer.data(), static_cast<std::size_t>(n))))
                return;
        }
    }
}

}  // namespace

TestConnectProxy::TestConnectProxy(std::optional<int> refuseWith) : refuseWith_(refuseWith) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the system pick a free port, which getsockname reads back.
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listenFd_, 64) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        close(listenFd_);
        throw std::system_error(error, std::generic_category(), "proxy listen");
    }
    port_ = ntohs(address.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

TestConnectProxy::~TestConnectProxy() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Wakes every thread blocked on a socket of ours.
        for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
    }
    shutdown(listenFd_, SHUT_RDWR);
    acceptThread_.join();
    close(listenFd_);
    std::vector<std::thread> threads;
    {
        // The threads are joined outside the lock, since each one takes the mutex to give up its
        // sockets and would otherwise deadlock with this destructor.
        std::lock_guard lock(mutex_);
        threads.swap(connections_);
    }
    for (auto& thread : threads) thread.join();
}

std::vector<std::string> TestConnectProxy::requestLines() const {
    std::lock_guard lock(mutex_);
    return requestLines_;
}

void TestConnectProxy::acceptLoop() {
    for (;;) {
        const int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR) continue;
            return;
        }
        std::lock_guard lock(mutex_);
        // A client accepted after the destructor went through the open sockets would not be woken
        // by it, so it is closed here and gets no thread.
        if (stopping_) {
            close(client);
            return;
        }
        openFds_.insert(client);
        connections_.emplace_back([this, client] { serve(client); });
    }
}

void TestConnectProxy::serve(int client) {
    int upstream = -1;
    auto forget = [&](int fd) {
        if (fd < 0) return;
        // Erasing and closing under one lock keeps the destructor from shutting down a descriptor
        // number that has been reused.
        std::lock_guard lock(mutex_);
        openFds_.erase(fd);
        close(fd);
    };
    if (auto head = readHead(client)) {
        const std::string line = head->substr(0, head->find("\r\n"));
        {
            std::lock_guard lock(mutex_);
            requestLines_.push_back(line);
        }
        // "CONNECT host:port HTTP/1.1"
        std::optional<std::uint16_t> port;
        if (line.starts_with("CONNECT ")) {
            // For "CONNECT a.test:8443 HTTP/1.1" the target is "a.test:8443", and the digits after
            // its last colon give port 8443.
            const auto target = line.substr(8, line.find(' ', 8) - 8);
            const auto colon = target.rfind(':');
            std::uint16_t value = 0;
            if (colon != std::string::npos &&
                std::from_chars(target.data() + colon + 1, target.data() + target.size(), value)
                        .ec == std::errc()) {
                port = value;
            }
        }
        if (refuseWith_ || !port) {
            // Without a configured refusal, a request that yields no port gets 405.
            const int status = refuseWith_.value_or(405);
            writeAll(client, "HTTP/1.1 " + std::to_string(status) +
                                 " Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        } else if ((upstream = connectToLoopback(*port)) < 0) {
            writeAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        } else {
            {
                std::lock_guard lock(mutex_);
                // Covers a connection made after the destructor's pass: the relay then finds it
                // already shut down and ends.
                if (stopping_) shutdown(upstream, SHUT_RDWR);
                openFds_.insert(upstream);
            }
            if (writeAll(client, "HTTP/1.1 200 Connection established\r\n\r\n"))
                relay(client, upstream);
        }
    }
    forget(upstream);
    forget(client);
}

}  // namespace quillora::test
