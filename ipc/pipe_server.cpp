#include "ipc/pipe_server.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/log.h"
#include "ipc/pipe_request.h"

namespace pomu::ipc {

PipeServerOptions default_pipe_options() { return PipeServerOptions{.path = ipc::pipe_path()}; }

std::string reply_line(std::string_view request, const platform::PeerCredentials& asker,
                       const RequestHandler& handler) {
  auto decoded = records::decode_request(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
  records::Response response = decoded
                                   ? handler(*decoded, asker)
                                   : records::Response(records::response::Error{"invalid request"});
  std::string line = records::encode_response(response, records::JsonForm::Compact);
  line += '\n';
  return line;
}

void serve_connection(platform::LocalStream& stream, std::string_view request,
                      const platform::PeerCredentials& asker, const RequestHandler& handler,
                      std::chrono::milliseconds reply_time) {
  const std::string reply = reply_line(request, asker, handler);
  (void)stream.write_all(reply, std::chrono::steady_clock::now() + reply_time);
  // Closing needs no flush: the reply already sits in the client's receive queue.
}

namespace {

using Clock = std::chrono::steady_clock;
using User = std::uint32_t;

// A complete request and its connection, on its way to a handler.
struct Job {
  platform::LocalStream stream;
  std::string request;
  User user = 0;
  platform::PeerCredentials asker;
};

// The handler threads and the requests they have still to answer. Shared with the
// threads, which may outlive the accept loop: a request in a handler is answered even
// after the loop has ended.
class Handlers : public std::enable_shared_from_this<Handlers> {
 public:
  Handlers(RequestHandler handler, const PipeServerOptions& options)
      : handler_(std::move(handler)), options_(options) {
    if (!options_.start_thread) {
      options_.start_thread = [](std::function<void()> body) {
        std::thread(std::move(body)).detach();
      };
    }
  }

  // Queues a request for a handler. It is closed at once, without a reply, when its user
  // or everyone has too many requests in hand, or when no handler runs and none can start.
  void submit(Job job) {
    std::optional<Job> refused;  // closed once the lock is released
    std::lock_guard lock(mutex_);
    if (closed_ || answering_ >= options_.max_answering ||
        per_user_[job.user].answering >= options_.max_answering_per_user) {
      if (per_user_[job.user].answering == 0) per_user_.erase(job.user);
      refused = std::move(job);
      return;
    }
    ++answering_;
    ++per_user_[job.user].answering;
    jobs_.push_back(std::move(job));
    // Enough handlers for every request that may start now: a new handler takes the oldest
    // such request, which need not be this one.
    const std::size_t startable = startable_jobs_locked();
    if (idle_ > 0) wake_.notify_all();
    while (threads_ < options_.max_handlers && startable > threads_ - running_) {
      if (start_handler_locked()) continue;
      // The queued requests wait for the handlers that run; with none running, this one is
      // refused: one client loses its reply, the service goes on.
      if (threads_ == 0) {
        refused = std::move(jobs_.back());
        jobs_.pop_back();
        release_locked(refused->user);
      }
      break;
    }
  }

  // The accept loop has ended: requests not yet in a handler are closed, idle handlers end.
  void close() {
    std::deque<Job> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      for (const auto& job : jobs_) release_locked(job.user);
      dropped.swap(jobs_);
    }
    wake_.notify_all();
  }

 private:
  struct UserCounts {
    std::size_t answering = 0;  // queued or in a handler
    std::size_t running = 0;    // in a handler
  };

  // Starts one more handler; false when the system has no thread to give.
  bool start_handler_locked() {
    try {
      options_.start_thread([self = shared_from_this()] { self->work(); });
      ++threads_;
      thread_failure_logged_ = false;
      return true;
    } catch (const std::system_error& error) {
      if (!thread_failure_logged_) {
        log::get("pomu_service")->warn("cannot start a pipe handler: {}", error.what());
        thread_failure_logged_ = true;
      }
      return false;
    }
  }

  // How many queued requests a handler could take now: those of each user up to the
  // handlers that user has to spare.
  std::size_t startable_jobs_locked() {
    std::unordered_map<User, std::size_t> taken;
    std::size_t count = 0;
    for (const auto& job : jobs_) {
      auto& user_taken = taken[job.user];
      if (per_user_[job.user].running + user_taken < options_.max_handlers_per_user) {
        ++user_taken;
        ++count;
      }
    }
    return count;
  }

  // The first queued request whose user has a handler to spare, if any.
  std::deque<Job>::iterator next_job_locked() {
    return std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& job) {
      return per_user_[job.user].running < options_.max_handlers_per_user;
    });
  }

  void release_locked(User user) {
    --answering_;
    auto counts = per_user_.find(user);
    if (--counts->second.answering == 0) per_user_.erase(counts);
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      const bool woken = wake_.wait_for(lock, options_.handler_idle_time, [&] {
        return closed_ || next_job_locked() != jobs_.end();
      });
      --idle_;
      auto next = next_job_locked();
      if (!woken || next == jobs_.end()) {
        --threads_;
        return;
      }
      const User user = next->user;
      {
        Job job = std::move(*next);
        jobs_.erase(next);
        ++per_user_[user].running;
        ++running_;
        lock.unlock();
        serve_connection(job.stream, job.request, job.asker, handler_, options_.reply_time);
      }  // the connection is closed here
      lock.lock();
      --per_user_[user].running;
      --running_;
      release_locked(user);
    }
  }

  const RequestHandler handler_;
  PipeServerOptions options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::unordered_map<User, UserCounts> per_user_;
  std::size_t answering_ = 0;
  std::size_t threads_ = 0;  // alive: running a request, idle, or about to start
  std::size_t running_ = 0;  // answering a request
  std::size_t idle_ = 0;
  bool closed_ = false;
  bool thread_failure_logged_ = false;
};

// A connection whose request line has not arrived yet.
struct Waiting {
  platform::LocalStream stream;
  platform::PeerCredentials asker;
  Clock::time_point deadline;
  std::string request;
};

// The accept loop's connections that wait for their request line, all in one wait set
// with the listener.
class AcceptLoop {
 public:
  AcceptLoop(platform::LocalListener& listener, platform::LocalWaitSet& waits,
             std::shared_ptr<Handlers> handlers, const PipeServerOptions& options)
      : listener_(listener), waits_(waits), handlers_(std::move(handlers)), options_(options) {}

  // When the connection that has waited longest runs out of time.
  platform::Deadline next_deadline() const {
    if (waiting_.empty()) return std::nullopt;
    return waiting_.begin()->second.deadline;
  }

  // Takes the clients waiting on the listener, a batch at a time so that reading goes on.
  Result<void> accept_clients() {
    for (int i = 0; i < 64; ++i) {
      auto next = listener_.try_accept();
      if (!next) {
        if (next.error().fatal) {
          return fail(next.error().error.context("cannot accept a connection"));
        }
        // One client's trouble, or a passing shortage of descriptors or memory: pause a
        // little so a shortage does not turn the loop into a busy spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return {};
      }
      if (!*next) return {};
      admit(std::move(**next));
    }
    return {};
  }

  // Reads what has arrived on a waiting connection.
  void read(std::uint64_t key) {
    auto entry = waiting_.find(key);
    if (entry == waiting_.end()) return;  // handed over or closed earlier in this round
    Waiting& connection = entry->second;
    auto n = connection.stream.try_read(chunk_);
    if (n && !*n) return;  // nothing after all
    if (!n || **n == 0) {  // failed, or closed before a line feed: no reply
      drop(entry);
      return;
    }
    // Earlier chunks held no line feed, so searching the new one searches the whole buffer.
    const std::string_view received(chunk_.data(), **n);
    connection.request.append(received);
    if (received.find('\n') != std::string_view::npos) {
      waits_.remove(connection.stream);
      Job job{std::move(connection.stream), std::move(connection.request), connection.asker.uid,
              std::move(connection.asker)};
      forget(entry);
      handlers_->submit(std::move(job));
    } else if (connection.request.size() > kMaxRequestBytes) {
      drop(entry);
    }
  }

  // Closes the connections whose time for their line has run out.
  void expire(Clock::time_point now) {
    while (!waiting_.empty() && waiting_.begin()->second.deadline <= now) drop(waiting_.begin());
  }

 private:
  using Entry = std::map<std::uint64_t, Waiting>::iterator;

  void admit(platform::LocalStream stream) {
    auto asker = stream.peer_credentials();
    if (!asker) return;
    const User user = asker->uid;
    const auto count = waiting_per_user_.find(user);
    if (count != waiting_per_user_.end() && count->second >= options_.max_waiting_per_user) {
      return;  // this user has enough connections waiting: closed at once
    }
    if (waiting_.size() >= options_.max_waiting) {
      if (waiting_.empty()) return;
      drop(waiting_.begin());
    }
    const std::uint64_t key = next_key_++;
    if (!waits_.add(stream, key)) return;
    ++waiting_per_user_[user];
    waiting_.emplace(
        key,
        Waiting{std::move(stream), std::move(*asker), Clock::now() + options_.request_time, {}});
    // Our clients write their line right after connecting: it is usually here already.
    read(key);
  }

  void forget(Entry entry) {
    auto count = waiting_per_user_.find(entry->second.asker.uid);
    if (--count->second == 0) waiting_per_user_.erase(count);
    waiting_.erase(entry);
  }

  void drop(Entry entry) {
    waits_.remove(entry->second.stream);
    forget(entry);
  }

  platform::LocalListener& listener_;
  platform::LocalWaitSet& waits_;
  const std::shared_ptr<Handlers> handlers_;
  const PipeServerOptions& options_;
  // Keys grow with each accept and every connection gets the same time, so the first
  // entry is always the one that runs out first.
  std::map<std::uint64_t, Waiting> waiting_;
  std::unordered_map<User, std::size_t> waiting_per_user_;
  std::uint64_t next_key_ = 1;
  std::array<char, kReadChunkBytes> chunk_{};
};

constexpr std::uint64_t kListenerKey = 0;

}  // namespace

Result<void> pipe_server(RequestHandler handler, const PipeServerOptions& options,
                         std::stop_token stop) {
  auto listener = platform::LocalListener::listen(options.path);
  if (!listener) return fail(fmt::format("cannot create the pipe: {:#}", listener.error()));
  auto waits = platform::LocalWaitSet::create();
  if (!waits) return fail(waits.error().context("cannot wait for clients"));
  if (auto watched = waits->add(*listener, kListenerKey); !watched) {
    return fail(watched.error().context("cannot wait for clients"));
  }
  std::stop_callback wake(stop, [&] { listener->shutdown(); });
  log::get("pomu_service")->debug("pipe server listening on {}", options.path.string());

  auto handlers = std::make_shared<Handlers>(std::move(handler), options);
  AcceptLoop loop(*listener, *waits, handlers, options);
  auto result = [&]() -> Result<void> {
    for (;;) {
      auto ready = waits->wait(loop.next_deadline());
      if (stop.stop_requested()) return {};
      if (!ready) return fail(ready.error().context("cannot wait for clients"));
      for (const std::uint64_t key : *ready) {
        if (key != kListenerKey) {
          loop.read(key);
        } else if (auto accepted = loop.accept_clients(); !accepted) {
          // A stop shuts the listener down, also while this round is still busy.
          if (stop.stop_requested()) return {};
          return accepted;
        }
      }
      loop.expire(Clock::now());
    }
  }();
  handlers->close();
  return result;
}

namespace {

// The process's pipe-server thread, as stop_pipe_server() finds it.
struct ProcessPipeServer {
  std::mutex mutex;
  std::condition_variable ended;
  std::stop_source stop;
  bool running = false;
};

ProcessPipeServer& process_pipe_server() {
  static ProcessPipeServer server;
  return server;
}

}  // namespace

void run_pipe_server(RequestHandler handler) {
  auto& server = process_pipe_server();
  {
    std::lock_guard lock(server.mutex);
    if (server.stop.stop_requested()) return;
    server.running = true;
  }
  auto result = pipe_server(std::move(handler), default_pipe_options(), server.stop.get_token());
  {
    std::lock_guard lock(server.mutex);
    server.running = false;
  }
  server.ended.notify_all();
  if (result) return;
  log::get("pomu_service")->error("pipe server stopped: {:#}", result.error());
  // The service manager answers exit code 1 with a restart. Other threads are still
  // running, so no static destructors; every log line is already flushed.
  std::_Exit(1);
}

void stop_pipe_server() {
  auto& server = process_pipe_server();
  std::unique_lock lock(server.mutex);
  server.stop.request_stop();
  // Bounded: a stop must not hang on a loop that does not answer.
  server.ended.wait_for(lock, std::chrono::seconds(5), [&] { return !server.running; });
}

}  // namespace pomu::ipc
