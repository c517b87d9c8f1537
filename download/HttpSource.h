// The HTTP link protocol: a download fetches byte ranges of its file from a
// web server named by an "http://" link.
//
// Request  := "GET " path " HTTP/1.1" CRLF "Host: " host CRLF
//             "Connection: Keep-Alive" CRLF "Range: bytes=" start "-" last CRLF CRLF
//             (path bytes up to 0x20 and from 0x7F percent-encoded; last = end - 1)
// Response := status-line EOL *(header EOL) EOL body      EOL := CR LF | LF
//   status-line := "HTTP/" version " " code ...           (code after the 9th byte)
//   headers read: Content-Length, Content-Range ("bytes s-e/total"),
//                 Connection ("close" in any case), Transfer-Encoding, Location
//
// The source is a state machine ticked on the task thread by its download;
// only the name lookup and the socket's creation run on a short-lived
// connect thread, so the task thread never blocks on the server.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/net/Thread.h"
#include "download/ProtocolManager.h"
#include "i4min/string/string.h"

class i4_socket;

// Makes an HttpSource for every link that begins with "http://" (any case).
class HttpProtocol : public ProtocolInterface {
 public:
  // A new source owned by the caller; null for a null download or link, or
  // another scheme.
  OtherSourceInterface* makeSource(DownloadInterface* download, const char* link) override;
  // While any HTTP source works (HttpSource::working).
  bool hasWork() override;
  virtual ~HttpProtocol() = default;
};

// One response head, read with bounds from a block that ends at its blank
// line. Lines longer than kMaxLine are skipped whole.
struct HttpResponseHead {
  static constexpr uint32_t kMaxLine = 1024;

  // Where the head in bytes[0, n) ends (just after its blank line), or 0
  // while no blank line has arrived.
  static uint32_t findEnd(const char* bytes, uint32_t n);
  // Reads a head; false when the first line does not begin with "HTTP/" or
  // gives no status code after its 9th byte.
  bool parse(const char* bytes, uint32_t n);

  int32_t status = 0;
  int64_t contentLength = -1;  // -1: none given (or unreadable)
  bool close = false;
  bool identity = true;  // no Transfer-Encoding other than "identity"
  bool hasRange = false;
  uint64_t rangeFirst = 0, rangeLast = 0;  // the Content-Range's s-e, inclusive
  std::string rangeTotal;                  // the text after its "/"
  std::string location;                    // the first non-empty Location
};

// Resolves a host and starts a non-blocking connect on a thread of its own.
// The thread deletes itself when it ends; the source and the thread share
// only the Outcome, so a source may let go of a running connect at any
// time without waiting: the socket found later is then closed by the thread.
class HttpSocketConnectThread : public Thread {
 public:
  static constexpr int kAttempts = 3;  // tries to make a socket
  static constexpr int kAttemptPauseMs = 200;

  struct Outcome {
    // Done: the thread has ended; socket is the connecting socket or null.
    bool isDone();
    // The socket once done (owned by the caller from then), else null.
    i4_socket* takeSocket();
    // The source no longer wants the result; a socket found is closed.
    void abandon();
    ~Outcome();

   private:
    friend class HttpSocketConnectThread;
    i4_mutex_class lock;
    bool done = false, abandoned = false;
    i4_socket* socket = nullptr;
  };

  // Starts a thread for host and port; answers what the caller watches.
  static std::shared_ptr<Outcome> launch(const std::string& host, uint16_t port);

  void run() override;
  // Hands the socket to the source, or closes it when the source went.
  void onStop() override;
  // Deletes the thread object once it reads as stopped.
  std::function<void()> afterStopped() override;

 private:
  HttpSocketConnectThread(const std::string& host, uint16_t port, std::shared_ptr<Outcome> outcome)
      : host_(host), port_(port), outcome_(std::move(outcome)) {}
  std::string host_;
  uint16_t port_;
  int attempts_ = 0;
  i4_socket* socket_ = nullptr;
  std::shared_ptr<Outcome> outcome_;
};

class HttpSource : public OtherSourceInterface {
 public:
  static constexpr uint32_t kBufferSize = 10240;
  static constexpr uint32_t kWholeFileLimit = 9727999;  // a 200 for a larger file ends the source
  static constexpr int32_t kQuietLimitMs = 60000;      // no byte for this long while connected
  static constexpr int32_t kMaxReconnects = 3;         // per range; the next failure ends the source
  static constexpr int32_t kMaxRedirects = 10;         // absolute and relative together
  static constexpr int32_t kMaxBusyRetries = 3;        // 503 waits before the source ends
  static constexpr uint32_t kMaxDeliveries = 2;        // times a crumb may come from here and fail
  static constexpr int32_t kWholeFileRefused = 0;

  enum Step : int32_t { FINISHED, CONNECT, CONNECTING, REQUEST, HEAD, RECEIVE, IDLE, BUSY };

  // An idle source of url for download (neither owned). Raises "dli or URL
  // not defined" when either is missing.
  HttpSource(DownloadInterface* download, const char* url);
  // Closes the socket, gives back its range and withdraws its weight from
  // the download (which must still exist); a running connect thread is let
  // go, not awaited.
  ~HttpSource() override;

  double getSpeed() override;
  int32_t getState() override { return shownState_; }
  void getRange(uint32_t starts[3], uint32_t ends[3]) override;
  bool resume() override;
  void reset() override;
  void disconnect() override;
  const char* getURL() override { return url_.c_str(); }
  const char* getFileName() override { return fileName_.c_str(); }
  bool tick(int32_t elapsedMs) override;

  Step step() const { return step_; }
  // HTTP sources of the process that are neither idle nor finished. Any
  // thread may read it.
  static int32_t working() { return working_.load(); }
  // The request line's path for a URL or Location path: bytes up to 0x20
  // and from 0x7F percent-encoded.
  static std::string encodePath(const std::string& path);
  // Splits an "http://" URL; false for a host with bytes up to 0x20 or from
  // 0x7F, or a port outside 1-65,535.
  static bool splitUrl(const std::string& url, std::string& host, uint16_t& port, std::string& path,
                       std::string& fileName);

 private:
  bool inQuietStep() const { return step_ >= CONNECTING && step_ <= RECEIVE; }
  // One tick's work; false when the source is finished.
  bool advance(int32_t elapsedMs);
  // Brings this source's share of working() up to date with its step.
  void recount();
  bool finish();
  void connect();
  void connecting();
  // A connect that a reset left running (it is awaited by the next connect,
  // not doubled): once it is done while the source idles, the socket it
  // made is closed, not held through a pause.
  void dropFinishedConnect();
  bool sendRequest();
  bool takeRange();
  void parseResponse();
  bool skipRedirectBody();
  void applyHead(const HttpResponseHead& head, uint32_t headEnd);
  void acceptData(const HttpResponseHead& head, const char* body, uint32_t n);
  // newConnection: the server closes or the body's end is unknown.
  void redirect(const std::string& location, bool newConnection);
  void busy();
  void receive();
  void took(const char* bytes, uint32_t n);
  void rangeDone(bool newConnection);
  // A connection lost or silent: a new one, unless the range has had its
  // reconnections.
  void reconnect();
  void releaseRange();
  void dropSocket();
  void registerWeight(int32_t delta);
  void sampleRate(int32_t elapsedMs);
  // Reads what is there; -1 closed or failed, 0 nothing yet.
  int readSome(char* into, uint32_t room);

  DownloadInterface* dli_;
  std::shared_ptr<HttpSocketConnectThread::Outcome> connector_;
  std::string url_, path_, host_, fileName_;
  uint16_t port_ = 80;
  bool urlChanged_ = true;  // the next connection splits url_ afresh
  i4_socket* socket_ = nullptr;
  char buffer_[kBufferSize + 1];
  uint32_t headLength_ = 0;  // head bytes collected in buffer_
  uint64_t skipBytes_ = 0;   // body of a followed redirection still to drop
  int32_t rateIndex_ = 0;
  double rates_[8] = {};
  int32_t rateElapsed_ = 0;
  uint32_t rateBytes_ = 0;
  uint32_t position_ = 0, written_ = 0;
  uint32_t rangeStart_ = 0, rangeEnd_ = 0;
  // The range as the download handed it out (rangeStart_/rangeEnd_ become
  // the whole file after a 200).
  uint32_t takenStart_ = 0, takenEnd_ = 0;
  int32_t shownState_ = 0;
  bool closeAfterRange_ = false;
  int32_t redirects_ = 0;
  bool weightRegistered_ = false;
  uint32_t waitElapsed_ = 0, waitTime_ = 0;
  int32_t busyRetries_ = 0;
  int32_t quietMs_ = 0;
  int32_t reconnects_ = 0;
  // Per crumb: bytes of it this source delivered. Twice the crumb's length
  // and missing again: the server's bytes failed twice.
  std::vector<uint32_t> deliveries_;
  Step step_ = IDLE;
  bool counted_ = false;  // counted in working_

  static std::atomic<int32_t> working_;
};
