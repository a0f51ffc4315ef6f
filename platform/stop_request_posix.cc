// POSIX: SIGTERM and SIGINT reach a handler that only writes one byte to a
// pipe (all a handler may safely do) and puts the default action back; a
// thread of ours reads the byte and calls the callback outside the signal.
#include "platform/stop_request.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace zf::platform {

namespace {

constexpr char kStop = 's';
constexpr char kQuit = 'q';

std::atomic<int> g_write_end{-1};

void set_disposition(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

extern "C" void on_stop_signal(int) {
  int saved = errno;
  set_disposition(SIG_DFL);
  int fd = g_write_end.load();
  if (fd >= 0) {
    ssize_t ignored = ::write(fd, &kStop, 1);
    (void)ignored;
  }
  errno = saved;
}

char read_byte(int fd) {
  char c = 0;
  ssize_t n;
  do {
    n = ::read(fd, &c, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1 ? c : kQuit;
}

}  // namespace

struct StopRequestHandler::State {
  int read_end = -1;
  int write_end = -1;
  std::thread watcher;
};

StopRequestHandler::StopRequestHandler(std::function<void()> on_stop) : state_(std::make_unique<State>()) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  int expected = -1;
  if (!g_write_end.compare_exchange_strong(expected, fds[1])) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::logic_error("a stop request handler is installed already");
  }
  state_->read_end = fds[0];
  state_->write_end = fds[1];
  state_->watcher = std::thread([fd = fds[0], on_stop = std::move(on_stop)] {
    bool called = false;
    for (char c = read_byte(fd); c != kQuit; c = read_byte(fd)) {
      if (c == kStop && !called) {
        called = true;
        on_stop();
      }
    }
  });
  set_disposition(on_stop_signal);
}

StopRequestHandler::~StopRequestHandler() {
  set_disposition(SIG_DFL);
  g_write_end.store(-1);
  ssize_t ignored = ::write(state_->write_end, &kQuit, 1);
  (void)ignored;
  state_->watcher.join();
  ::close(state_->read_end);
  ::close(state_->write_end);
}

}  // namespace zf::platform
