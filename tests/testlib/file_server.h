#ifndef VELMORAN_TESTS_TESTLIB_FILE_SERVER_H_
#define VELMORAN_TESTS_TESTLIB_FILE_SERVER_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace testlib {

// A tiny HTTP/1.1 server on 127.0.0.1 at a free port, for fetcher tests. It
// answers GET requests on its own thread, one connection and one request at
// a time, each with "Connection: close": the bytes given for a path, a
// redirect, or 404 for any other path. It stops when destroyed.
class FileServer {
 public:
  enum class Scheme {
    kHttp,
    // TLS with a fresh self-signed certificate that no client trusts.
    kHttpsUntrusted,
  };
  enum class Delivery {
    kWhole,
    // Announces the whole length, sends half of the body, then closes.
    kDropHalfway,
  };

  explicit FileServer(Scheme scheme = Scheme::kHttp);
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  // `path` starts with "/". Replaces what was set for it before.
  void serve(const std::string& path, std::string body, Delivery delivery = Delivery::kWhole);
  void redirect(const std::string& path, const std::string& location);

  // "http://127.0.0.1:<port>" (or "https://...") followed by `path`.
  std::string url(const std::string& path) const;

  // How many requests for `path` have been answered so far.
  int requests(const std::string& path) const;

 private:
  struct Answer {
    std::string head;
    std::string body;
    Delivery delivery = Delivery::kWhole;
  };

  struct Tls;

  void run();
  void answer(int connection);
  Answer find(const std::string& path);

  std::unique_ptr<Tls> _tls;
  int _listener = -1;
  int _wake[2] = {-1, -1};
  int _port = 0;
  mutable std::mutex _mutex;
  std::map<std::string, Answer> _answers;
  std::map<std::string, int> _requests;
  std::thread _thread;
};

}  // namespace testlib

#endif  // VELMORAN_TESTS_TESTLIB_FILE_SERVER_H_
