// What a /status answer of a given size costs the sender, by the way its bytes reach a loopback
// socket. Every document is written afresh (the daemon builds each one from the store), so each
// path pays for writing the bytes somewhere and for handing them to the kernel:
//
//   send            written into a reused buffer, then send(): the kernel copies them
//   memfd-fresh     written into a new memory file per document (mapped), then sendfile()
//   memfd-append    written into fresh pages at the end of one memory file, then sendfile();
//                   the pages are punched out of the file once sent (queued segments keep
//                   their own references), so no page that the kernel may still send is ever
//                   written again
//   same-file       the reference's path, for scale: one file written once, every document
//                   sent from its pages; a daemon that builds each answer cannot take it
//
// The two memory-file paths copy nothing into the kernel, but every document needs fresh
// pages: a page that a segment still references must never be written again, and nothing
// tells a sender when the last reference has gone.
//
//   send_paths_bench [--bytes N] [--connections K] [--documents D] [--discard]
//                    [--sender-cpu C] [--receiver-cpu C] PATH...   (default: all four)
//
// Prints the sender thread's CPU time per document and its page faults per document. The
// receiver reads every byte (or, with --discard, drops them with MSG_TRUNC and copies nothing,
// which shows the sender's own cost apart from the memory traffic of a reader beside it).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

struct Options {
  size_t bytes = 110760;  // the 1,000-record realistic document of the report
  int connections = 16;
  int documents = 20000;
  bool discard = false;
  int senderCPU = 12;
  int receiverCPU = 13;
  std::vector<std::string> paths;
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "send_paths_bench: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

struct Usage {
  double seconds;
  long faults;
};

Usage threadUsage() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return {static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
              static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6,
          u.ru_minflt + u.ru_majflt};
}

// K connected pairs over loopback; the server ends are non-blocking.
struct Pairs {
  std::vector<int> server;
  std::vector<int> client;
};

Pairs connectPairs(int k) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0 || listen(l, k) != 0) {
    fail("listen");
  }
  Pairs p;
  for (int i = 0; i < k; ++i) {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("connect");
    int s = accept(l, nullptr, nullptr);
    if (s < 0) fail("accept");
    fcntl(s, F_SETFL, O_NONBLOCK);
    fcntl(c, F_SETFL, O_NONBLOCK);
    p.server.push_back(s);
    p.client.push_back(c);
  }
  close(l);
  return p;
}

// Where documents are written and how they are handed to the kernel.
class Path {
 public:
  virtual ~Path() = default;
  // Writes the next document; the bytes stay put until done() for it.
  virtual void build(int conn, std::string_view doc) = 0;
  // Hands up to n bytes from offset `at` of conn's document to the socket.
  virtual ssize_t send(int conn, int fd, size_t at, size_t n) = 0;
  virtual void done(int /*conn*/) {}
};

class SendPath : public Path {
 public:
  explicit SendPath(int k) : docs_(static_cast<size_t>(k)) {}
  void build(int conn, std::string_view doc) override {
    std::string& d = docs_[static_cast<size_t>(conn)];
    d.resize(doc.size());
    std::memcpy(d.data(), doc.data(), doc.size());
  }
  ssize_t send(int conn, int fd, size_t at, size_t n) override {
    return ::send(fd, docs_[static_cast<size_t>(conn)].data() + at, n, 0);
  }

 private:
  std::vector<std::string> docs_;
};

class FreshFilePath : public Path {
 public:
  explicit FreshFilePath(int k) : fds_(static_cast<size_t>(k), -1) {}
  void build(int conn, std::string_view doc) override {
    int fd = memfd_create("doc", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(doc.size())) != 0) fail("memfd");
    void* m = mmap(nullptr, doc.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) fail("mmap");
    std::memcpy(m, doc.data(), doc.size());
    munmap(m, doc.size());
    fds_[static_cast<size_t>(conn)] = fd;
  }
  ssize_t send(int conn, int fd, size_t at, size_t n) override {
    off_t off = static_cast<off_t>(at);
    return sendfile(fd, fds_[static_cast<size_t>(conn)], &off, n);
  }
  void done(int conn) override { close(fds_[static_cast<size_t>(conn)]); }

 private:
  std::vector<int> fds_;
};

class AppendFilePath : public Path {
 public:
  static constexpr size_t kFile = size_t{256} << 20;
  static constexpr size_t kPage = 4096;
  AppendFilePath(int k, size_t bytes) : start_(static_cast<size_t>(k)), bytes_(bytes) {
    fd_ = memfd_create("docs", MFD_CLOEXEC);
    if (fd_ < 0 || ftruncate(fd_, static_cast<off_t>(kFile)) != 0) fail("memfd");
    void* m = mmap(nullptr, kFile, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (m == MAP_FAILED) fail("mmap");
    map_ = static_cast<char*>(m);
  }
  void build(int conn, std::string_view doc) override {
    size_t at = (end_ + kPage - 1) & ~(kPage - 1);
    if (at + doc.size() > kFile) at = 0;  // every range behind has been punched out
    std::memcpy(map_ + at, doc.data(), doc.size());
    start_[static_cast<size_t>(conn)] = at;
    end_ = at + doc.size();
  }
  ssize_t send(int conn, int fd, size_t at, size_t n) override {
    off_t off = static_cast<off_t>(start_[static_cast<size_t>(conn)] + at);
    return sendfile(fd, fd_, &off, n);
  }
  void done(int conn) override {
    const size_t from = start_[static_cast<size_t>(conn)];
    const size_t to = (from + bytes_ + kPage - 1) & ~(kPage - 1);
    fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
              static_cast<off_t>(to - from));
  }

 private:
  std::vector<size_t> start_;
  size_t bytes_;
  int fd_ = -1;
  char* map_ = nullptr;
  size_t end_ = 0;
};

// The reference's own path, which no daemon that builds each answer can take: one file written
// once, every answer sent from the same pages (nginx serving a static file).
class SameFilePath : public Path {
 public:
  explicit SameFilePath(size_t bytes) {
    fd_ = memfd_create("doc", MFD_CLOEXEC);
    std::string doc(bytes, 'x');
    if (fd_ < 0 || write(fd_, doc.data(), doc.size()) != static_cast<ssize_t>(doc.size())) {
      fail("memfd");
    }
  }
  void build(int, std::string_view) override {}
  ssize_t send(int, int fd, size_t at, size_t n) override {
    off_t off = static_cast<off_t>(at);
    return sendfile(fd, fd_, &off, n);
  }

 private:
  int fd_ = -1;
};

void measure(const Options& o, const std::string& name) {
  Pairs pairs = connectPairs(o.connections);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    pin(o.receiverCPU);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int fd : pairs.client) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    std::vector<char> buf(size_t{1} << 20);
    epoll_event evs[64];
    while (!stop.load(std::memory_order_relaxed)) {
      int n = epoll_wait(ep, evs, 64, 50);
      for (int i = 0; i < n; ++i) {
        while (recv(evs[i].data.fd, buf.data(), buf.size(), o.discard ? MSG_TRUNC : 0) > 0) {
        }
      }
    }
    close(ep);
  });

  pin(o.senderCPU);
  std::string doc(o.bytes, ' ');
  for (size_t i = 0; i < doc.size(); ++i) doc[i] = "{\"sessions\":[0123456789abcdef]}"[i % 31];
  std::unique_ptr<Path> path;
  if (name == "send") {
    path = std::make_unique<SendPath>(o.connections);
  } else if (name == "memfd-fresh") {
    path = std::make_unique<FreshFilePath>(o.connections);
  } else if (name == "memfd-append") {
    path = std::make_unique<AppendFilePath>(o.connections, o.bytes);
  } else {
    path = std::make_unique<SameFilePath>(o.bytes);
  }
  std::vector<size_t> left(static_cast<size_t>(o.connections), 0);
  std::vector<size_t> sent(static_cast<size_t>(o.connections), 0);
  const Usage before = threadUsage();
  int finished = 0;
  std::vector<pollfd> writable;
  for (int fd : pairs.server) writable.push_back({fd, POLLOUT, 0});
  while (finished < o.documents) {
    // A pass that moved no byte waits for room instead of spinning, so that the figure is the
    // cost of sending and not of asking.
    bool moved = false;
    for (int c = 0; c < o.connections && finished < o.documents; ++c) {
      const auto i = static_cast<size_t>(c);
      if (left[i] == 0) {
        doc[static_cast<size_t>(finished) % doc.size()] ^= 1;  // no two documents alike
        path->build(c, doc);
        left[i] = doc.size();
        sent[i] = 0;
      }
      ssize_t k = path->send(c, pairs.server[i], sent[i], left[i]);
      if (k < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        fail("send");
      }
      moved = true;
      sent[i] += static_cast<size_t>(k);
      left[i] -= static_cast<size_t>(k);
      if (left[i] == 0) {
        path->done(c);
        ++finished;
      }
    }
    if (!moved) poll(writable.data(), writable.size(), 100);
  }
  const Usage after = threadUsage();
  stop = true;
  reader.join();
  for (int fd : pairs.server) close(fd);
  for (int fd : pairs.client) close(fd);
  std::printf(
      "%-13s %zu B x %d connections, reader %s: %7.2f us CPU and %5.1f page faults per "
      "document\n",
      name.c_str(), o.bytes, o.connections, o.discard ? "discarding" : "copying",
      (after.seconds - before.seconds) / o.documents * 1e6,
      static_cast<double>(after.faults - before.faults) / o.documents);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "send_paths_bench: %s needs a value\n", argv[i]);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--bytes") {
      o.bytes = std::strtoull(value(), nullptr, 10);
    } else if (a == "--connections") {
      o.connections = std::atoi(value());
    } else if (a == "--documents") {
      o.documents = std::atoi(value());
    } else if (a == "--discard") {
      o.discard = true;
    } else if (a == "--sender-cpu") {
      o.senderCPU = std::atoi(value());
    } else if (a == "--receiver-cpu") {
      o.receiverCPU = std::atoi(value());
    } else if (a == "send" || a == "memfd-fresh" || a == "memfd-append" || a == "same-file") {
      o.paths.emplace_back(a);
    } else {
      std::fprintf(stderr,
                   "usage: send_paths_bench [--bytes N] [--connections K] [--documents D] "
                   "[--discard] [--sender-cpu C] [--receiver-cpu C] "
                   "send|memfd-fresh|memfd-append|same-file...\n");
      return 2;
    }
  }
  if (o.bytes == 0 || o.connections <= 0 || o.documents <= 0) {
    std::fprintf(stderr, "send_paths_bench: sizes and counts must be positive\n");
    return 2;
  }
  if (o.paths.empty()) o.paths = {"send", "memfd-fresh", "memfd-append", "same-file"};
  for (const std::string& p : o.paths) measure(o, p);
}
