#include "app/startup.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <boost/asio/signal_set.hpp>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include "app/app_state.hpp"
#include "platform/stdio_shell.hpp"
#include "storage/dirs.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace qd {

namespace {

// Descriptors 0-2 that are closed get /dev/null, so that later opens never land on them.
void repair_standard_descriptors() {
  int null_fd = -1;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (null_fd < 0) {
      null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd < 0) std::abort();
      if (null_fd != fd) {
        ::dup2(null_fd, fd);
        ::close(null_fd);
        null_fd = fd;
      }
    } else {
      ::dup2(null_fd, fd);
    }
  }
}

struct DataDirLock {
  int fd = -1;
};

// Steps 3 to 5 of the start: the data folder, its lock file and the exclusive lock on it.
DataDirLock take_data_dir_lock() {
  auto dir = data_dir();
  std::string failure;
  DataDirLock lock;
  if (auto st = ensure_dir(dir); !st) {
    failure = fmt::format("create data directory: {}", st.error());
  } else {
    auto lock_path = dir / ".writer.lock";
    lock.fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock.fd < 0) {
      failure = fmt::format("open data writer lock: {}", os_error_text(errno));
    } else if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(lock.fd);
      failure = fmt::format("another Vq Ziva instance is already using {}", dir.string());
    }
  }
  if (failure.empty()) return lock;
  LOG_ERROR("", "[app] data writer lock failed: {}", failure);
  fatal_stop(failure.c_str());
}

int run(int argc, char** argv) {
  log::init_from_env();
  LOG_INFO("", "Quillmoor Desktop starting");
  DataDirLock lock = take_data_dir_lock();
  (void)lock;  // held for the life of the process

  bool stdio = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--stdio") stdio = true;
  (void)stdio;  // the stdio shell is the only backend on this platform so far

  Runtime runtime;
  StdioShell shell;
  AppState state{runtime, shell, {}, {}};

  auto close_main_window = [&shell] { shell.request_exit(0); };
  boost::asio::signal_set signals(runtime.io(), SIGINT, SIGTERM);
  signals.async_wait([&shell, close_main_window](const boost::system::error_code& ec, int) {
    if (!ec) shell.main_loop().post(close_main_window);
  });
  shell.start_reader(state, close_main_window);
  int code = shell.main_loop().run();
  std::fflush(stdout);
  std::fflush(stderr);
  // Detached readers (standard input, agents) may still hold locks: leave without unwinding them.
  std::_Exit(code);
}

}  // namespace

void fatal_stop(const char* message) {
  std::fprintf(stderr, "fatal: %s\n", message);
  std::fflush(stderr);
  std::_Exit(101);
}

int process_main(int argc, char** argv) {
  repair_standard_descriptors();
  std::signal(SIGPIPE, SIG_IGN);
  ::pthread_setname_np(::pthread_self(), "main");
  return run(argc, argv);
}

}  // namespace qd
