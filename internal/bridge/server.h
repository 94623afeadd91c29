// The running application's end of the browser bridge: a TCP server on 127.0.0.1 that answers the
// native-messaging host.
//
// The server publishes its port and a fresh 256-bit token in "bridge.json" (0600) of the data
// directory; every request must carry that token, compared in constant time. A connection may
// carry any number of requests; each request must arrive whole within the idle limit (a few
// seconds: a host sends its request as soon as it connects), and a connection that stays silent
// for that long is closed. At most maxConns connections are open at once; one more is closed as
// soon as it is accepted.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "base/status.h"
#include "bridge/message.h"

namespace quillfort::bridge {

inline constexpr char kAddressFile[] = "bridge.json";

// What the server needs of the application. Called on connection threads.
class Handler {
 public:
  virtual ~Handler() = default;
  // The username and password of a login for a page.
  virtual base::Status Fill(const std::string& id, const std::string& url, std::string& username,
                            std::string& password) = 0;
  // The logins offered for a page.
  virtual base::Result<std::vector<Login>> Logins(const std::string& url) = 0;
  virtual void Show() = 0;
  // Whether no unlocked vault is available, and the hello flag (always false).
  virtual void Status(bool& locked, bool& hello) = 0;
  virtual base::Status Unlock() = 0;
};

struct ServerOptions {
  // How long a connection may take to deliver a complete request, the silence before it included;
  // also how long the answer may take to go out.
  std::chrono::nanoseconds idle = std::chrono::seconds(5);
  // How many connections may be open at once (a native host holds one each).
  int maxConns = 32;
};

class Server {
 public:
  // Listens on 127.0.0.1 (a port from the system), makes a token and publishes "bridge.json" in
  // dir.
  static base::Result<std::unique_ptr<Server>> Serve(const std::string& dir,
                                                     std::shared_ptr<Handler> h,
                                                     ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops listening, removes "bridge.json" when it still holds this server's token, ends every
  // open connection and waits for every task. Safe to call more than once.
  void Close();

  int Port() const { return port_; }
  // The dispatch of one authenticated request.
  Response answer(const Request& req);

 private:
  struct Task {
    std::thread t;
    std::shared_ptr<base::Conn> c;
    std::atomic<bool> done{false};
  };

  Server(std::string path, std::shared_ptr<Handler> h, ServerOptions opts);
  void accept();
  void serve(base::Conn& c);
  void reap(bool all);

  std::unique_ptr<base::Listener> ln_;
  std::string path_;
  std::string token_;
  std::shared_ptr<Handler> h_;
  ServerOptions opts_;
  int port_ = 0;
  std::thread acceptor_;

  std::mutex mu_;
  bool closed_ = false;
  std::list<std::unique_ptr<Task>> tasks_;
};

// Whether two tokens are equal, in time that depends only on their lengths; texts of different
// lengths never match.
bool TokenEqual(std::string_view a, std::string_view b);

}  // namespace quillfort::bridge
