/*
 * Fetches byte ranges of a download's file over HTTP, as a state machine that moves at most a
 * little on each tick. A connect thread makes the socket and leaves it in a shared Outcome; the
 * source picks it up, asks for a range, collects the response head in buffer_, then passes body
 * bytes to the download until the range is full. The same buffer_ holds request, head and body in
 * turn, so each must be used up before the next. Most failures just set step_ to FINISHED; the
 * following tick gives back the range, socket and weight and answers false.
 */
#include "download/HttpSource.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/meta/FileHash.h"
#include "download/Download.h"
#include "i4min/error/error.h"
#include "i4min/net/proxy.h"
#include "i4min/net/socket.h"

namespace {

// Bits for the socket's wait(): they name what to poll for and, in its answer, what was found.
constexpr uint32_t kReadable = 1, kWritable = 2, kError = 4;
constexpr int32_t kRateSampleMs = 1000;

// The unsigned parameter matters: as a signed char, bytes from 0x80 would be negative and compare
// differently. The blank, 0x20, counts as a control byte here.
bool isControlOrHigh(unsigned char c) { return c <= 0x20 || c >= 0x7F; }

bool startsWithNoCase(const char* text, uint32_t n, const char* prefix) {
  size_t length = strlen(prefix);
  return n >= length && strncasecmp(text, prefix, length) == 0;
}

// The decimal number at text (leading blanks skipped); false when none or
// when it exceeds 2^63.
bool readNumber(const char*& text, const char* end, uint64_t& value) {
  while (text < end && *text == ' ') ++text;
  const char* first = text;
  value = 0;
  for (; text < end && *text >= '0' && *text <= '9'; ++text) {
    // Tested before the multiplication, so the largest result is 2^59 * 10 + 9, about 5.76e18.
    // That also fits int64_t, which parse() relies on when it stores a Content-Length.
    if (value > (uint64_t(1) << 59)) return false;
    value = value * 10 + uint64_t(*text - '0');
  }
  return text > first;
}

std::string trimmed(const char* text, const char* end) {
  while (text < end && *text == ' ') ++text;
  while (end > text && (end[-1] == ' ' || end[-1] == '\t')) --end;
  return std::string(text, end);
}

}  // namespace

// ---------------------------------------------------------------- protocol

OtherSourceInterface* HttpProtocol::makeSource(DownloadInterface* download, const char* link) {
  if (!download || !link || ProtocolManager::matchScheme("http", link) == 0 || strncmp(link + 4, "://", 3) != 0)
    return nullptr;
  return new HttpSource(download, link);
}

bool HttpProtocol::hasWork() { return HttpSource::working() > 0; }

// ---------------------------------------------------------------- response head

uint32_t HttpResponseHead::findEnd(const char* bytes, uint32_t n) {
  // Looks for LF LF or LF CR LF. In "A\r\n\r\nB" the LF at index 2 is followed by CR LF, so the
  // answer is 5, the index of "B". If the bytes stop after LF CR the answer is 0, and the caller
  // scans again when more have arrived.
  for (uint32_t i = 0; i + 1 < n; ++i) {
    if (bytes[i] != '\n') continue;
    if (bytes[i + 1] == '\n') return i + 2;
    if (i + 2 < n && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return i + 3;
  }
  return 0;
}

// Starts from default fields, so nothing of an earlier head survives. On false the fields may be
// partly filled and must not be used.
bool HttpResponseHead::parse(const char* bytes, uint32_t n) {
  *this = HttpResponseHead();
  const char* end = bytes + n;
  bool first = true;
  for (const char* line = bytes; line < end;) {
    const char* stop = line;
    while (stop < end && *stop != '\r' && *stop != '\n') ++stop;
    uint32_t length = uint32_t(stop - line);
    if (first) {
      // Ten bytes guarantee that line[9] exists: in "HTTP/1.1 200 OK" the code starts right there,
      // after eight bytes of version and a blank. readNumber() stops at the next blank, giving
      // 200.
      if (length < 10 || strncmp(line, "HTTP/", 5) != 0) return false;
      const char* code = line + 9;
      uint64_t value;
      if (!readNumber(code, stop, value) || value > 999) return false;
      status = int32_t(value);
      first = false;
    } else if (length == 0) {
      break;  // the blank line ends the head
    } else if (length <= kMaxLine) {
      const char* value = static_cast<const char*>(memchr(line, ':', length));
      if (value) {
        uint32_t name = uint32_t(value - line);
        ++value;
        // The length is compared first, so the name must match exactly; a blank before the colon
        // makes it 15 bytes long and the header is ignored.
        if (name == 14 && strncasecmp(line, "Content-Length", 14) == 0) {
          uint64_t number;
          contentLength = readNumber(value, stop, number) ? int64_t(number) : -1;
        } else if (name == 10 && strncasecmp(line, "Connection", 10) == 0) {
          close = strcasecmp(trimmed(value, stop).c_str(), "close") == 0;
        } else if (name == 17 && strncasecmp(line, "Transfer-Encoding", 17) == 0) {
          // Once false this stays false, so a later "identity" header can't undo an earlier
          // encoding.
          identity = identity && strcasecmp(trimmed(value, stop).c_str(), "identity") == 0;
        } else if (name == 13 && strncasecmp(line, "Content-Range", 13) == 0) {
          const char* slash = static_cast<const char*>(memchr(value, '/', size_t(stop - value)));
          rangeTotal = slash ? trimmed(slash + 1, stop) : std::string();
          const char* at = value;
          while (at < stop && *at == ' ') ++at;
          uint64_t a, b;
          // Each step moves at forward and the chain stops at the first mismatch. For "bytes
          // 0-99/500": six bytes are skipped, a = 0, the "-" is consumed, b = 99, and "/" must
          // follow. a and b are used only when all of it matched.
          hasRange = startsWithNoCase(at, uint32_t(stop - at), "bytes ") && (at += 6, readNumber(at, stop, a)) &&
                     at < stop && *at++ == '-' && readNumber(at, stop, b) && at < stop && *at == '/';
          if (hasRange) rangeFirst = a, rangeLast = b;
        } else if (name == 8 && strncasecmp(line, "Location", 8) == 0 && location.empty()) {
          location = trimmed(value, stop);
        }
      }
    }
    // One line ending: CR LF, LF, or a lone CR.
    line = stop;
    if (line < end && *line == '\r') ++line;
    if (line < end && *line == '\n') ++line;
  }
  return !first;
}

// ---------------------------------------------------------------- connect thread

bool HttpSocketConnectThread::Outcome::isDone() {
  i4_lock guard(lock);
  return done;
}

// Ownership passes to the caller: the field is cleared, so a second call gives null and the
// destructor has nothing to delete.
i4_socket* HttpSocketConnectThread::Outcome::takeSocket() {
  i4_lock guard(lock);
  i4_socket* taken = done ? socket : nullptr;
  if (done) socket = nullptr;
  return taken;
}

// The flag and the socket change under the lock that onStop() also takes. Whichever comes first,
// one side sees the other's work: either the socket is found here, or the thread sees the flag and
// closes it itself. The delete happens outside the lock.
void HttpSocketConnectThread::Outcome::abandon() {
  i4_socket* orphan;
  {
    i4_lock guard(lock);
    abandoned = true;
    orphan = socket;
    socket = nullptr;
  }
  delete orphan;
}

HttpSocketConnectThread::Outcome::~Outcome() { delete socket; }

std::shared_ptr<HttpSocketConnectThread::Outcome> HttpSocketConnectThread::launch(const std::string& host,
                                                                                  uint16_t port) {
  auto outcome = std::make_shared<Outcome>();
  // The thread may end and delete itself before start() returns: it is not
  // touched afterwards. A thread that cannot be started never reports done;
  // the source's silence limit then ends the attempt.
  (new HttpSocketConnectThread(host, port, outcome))->start();
  return outcome;
}

// One call is one try; attempts_ carries the count between calls. Failing to make a socket stops
// the thread at the third try, after two pauses, while a failed lookup stops it at once. The
// abandoned flag is read again at each try, so a source that left ends the retries.
void HttpSocketConnectThread::run() {
  {
    i4_lock guard(outcome_->lock);
    if (outcome_->abandoned) return stop();
  }
  // Direct: the configured proxy is never used for web sources.
  std::unique_ptr<i4_tcpip_protocol> protocol(i4_create_tcpip_protocol(nullptr));
  std::unique_ptr<i4_address> address(protocol->get_address(i4_str(host_.c_str()), port_));
  if (!address) return stop();
  address->set_port(port_);
  if ((socket_ = protocol->connect(address.get(), I4_STREAM_SOCKET, false))) {
    // The source later uses this socket on the task thread, which must not block.
    socket_->set_blocking(false);
    return stop();
  }
  if (++attempts_ >= kAttempts) return stop();
  i4_sleep_ms(kAttemptPauseMs);
}

void HttpSocketConnectThread::onStop() {
  {
    i4_lock guard(outcome_->lock);
    // Set even when no socket was made: done with a null socket is how connecting() learns that
    // the attempt failed.
    outcome_->done = true;
    if (!outcome_->abandoned) outcome_->socket = socket_, socket_ = nullptr;
  }
  delete socket_;
  socket_ = nullptr;
}

std::function<void()> HttpSocketConnectThread::afterStopped() {
  return [this] { delete this; };
}

// ---------------------------------------------------------------- source

HttpSource::HttpSource(DownloadInterface* download, const char* url) : OtherSourceInterface(download) {
  if (!download || !url) i4_error("dli or URL not defined");
  // Runs before dli_ is set. That works because rangeEnd_ is still 0, so releaseRange() returns
  // before it touches the download.
  reset();
  dli_ = download;
  url_ = url;
  std::string host, path;
  uint16_t port;
  // Only fileName_ is kept from this split. A bad URL is not reported here; connect() splits again
  // and ends the source then.
  splitUrl(url_, host, port, path, fileName_);
}

HttpSource::~HttpSource() {
  // A download may delete its source without a last tick (when it goes
  // itself): the range and the weight are given back here as well.
  dropSocket();
  releaseRange();
  registerWeight(-1);
  if (connector_) connector_->abandon();
  // The step may still be a working one at this point, so the counter is corrected by the flag.
  if (counted_) working_--;
}

std::atomic<int32_t> HttpSource::working_{0};

// counted_ remembers what this source last added, so the shared counter moves only when the source
// crosses between working and not working. Waiting out a 503 counts as working.
void HttpSource::recount() {
  bool works = step_ != IDLE && step_ != FINISHED;
  if (works == counted_) return;
  counted_ = works;
  working_ += works ? 1 : -1;
}

// The mean of the last eight samples in bytes per millisecond. Unfilled slots count as 0, so a
// first sample of 80 shows as 10.
double HttpSource::getSpeed() {
  double sum = 0;
  for (double rate : rates_) sum += rate;
  return sum / 8.0;
}

void HttpSource::getRange(uint32_t starts[3], uint32_t ends[3]) {
  OtherSourceInterface::getRange(starts, ends);
  starts[0] = rangeStart_;
  ends[0] = rangeEnd_;
}

bool HttpSource::resume() {
  if (step_ != IDLE) return false;
  step_ = CONNECT;
  recount();
  return true;
}

// The range must be released before its fields are zeroed, as releaseRange() reads them.
// connector_, deliveries_ and the weight are kept: a running connect is awaited by the next
// connect(), and a server's failed crumbs stay on its record.
void HttpSource::reset() {
  dropSocket();
  releaseRange();
  closeAfterRange_ = false;
  redirects_ = 0;
  step_ = IDLE;
  position_ = written_ = rangeStart_ = rangeEnd_ = 0;
  rateIndex_ = 0;
  shownState_ = 0;
  rateElapsed_ = 0;
  rateBytes_ = 0;
  std::fill(std::begin(rates_), std::end(rates_), 0.0);
  waitElapsed_ = waitTime_ = 0;
  busyRetries_ = 0;
  quietMs_ = 0;
  reconnects_ = 0;
  headLength_ = 0;
  skipBytes_ = 0;
  recount();
}

// Does nothing without a socket, so a source that is connecting or waiting out a 503 carries on.
// The range stays taken.
void HttpSource::disconnect() {
  if (!socket_) return;
  dropSocket();
  step_ = IDLE;
  shownState_ = 0;
  recount();
}

bool HttpSource::tick(int32_t elapsedMs) {
  bool more = advance(elapsedMs);
  recount();
  return more;
}

bool HttpSource::advance(int32_t elapsedMs) {
  if (step_ == FINISHED) return finish();
  // Time is added only in the steps from CONNECTING to RECEIVE; idling and 503 waits don't count.
  // releaseRange() needs rangeEnd_, so it is cleared afterwards, and the 0 makes sendRequest()
  // take a fresh range.
  if (inQuietStep() && (quietMs_ += elapsedMs) >= kQuietLimitMs) {
    // A silent server gives the range back for others and is tried anew.
    releaseRange();
    rangeEnd_ = 0;
    reconnect();
  }
  switch (step_) {
    case CONNECT: connect(); break;
    case CONNECTING: connecting(); break;
    case REQUEST:
      if (!sendRequest()) return finish();
      break;
    case HEAD: parseResponse(); break;
    case RECEIVE: receive(); break;
    case IDLE:
      shownState_ = 0;
      dropFinishedConnect();
      break;
    case BUSY:
      waitElapsed_ += uint32_t(elapsedMs);
      if (waitElapsed_ >= waitTime_) step_ = CONNECT;
      break;
    case FINISHED: break;
  }
  sampleRate(elapsedMs);
  return true;
}

// May run again on later ticks: with rangeEnd_ 0, no socket and the weight withdrawn, the calls
// have nothing left to do.
bool HttpSource::finish() {
  releaseRange();
  rangeEnd_ = 0;
  step_ = FINISHED;
  shownState_ = 6;
  dropSocket();
  registerWeight(-1);
  return false;
}

void HttpSource::sampleRate(int32_t elapsedMs) {
  rateElapsed_ += elapsedMs;
  if (rateElapsed_ <= kRateSampleMs) return;
  // Whole-number division: 150,000 bytes in 1,100 ms are stored as 136, and less than one byte per
  // millisecond as 0.
  rates_[rateIndex_] = double(rateBytes_ / uint32_t(rateElapsed_));
  rateIndex_ = (rateIndex_ + 1) % 8;
  rateBytes_ = 0;
  rateElapsed_ = 0;
}

void HttpSource::connect() {
  dropSocket();
  quietMs_ = 0;
  shownState_ = 1;
  step_ = CONNECTING;
  // A connect still running (from before a reset) is awaited, not doubled.
  if (connector_) return;
  // Splitting only after a change keeps the path_ that a relative redirection set; splitting on
  // each reconnect would bring back the old path.
  if (urlChanged_) {
    if (!splitUrl(url_, host_, port_, path_, fileName_)) {
      step_ = FINISHED;
      return;
    }
    urlChanged_ = false;
  }
  connector_ = HttpSocketConnectThread::launch(host_, port_);
}

void HttpSource::dropFinishedConnect() {
  if (!connector_ || !connector_->isDone()) return;
  delete connector_->takeSocket();
  connector_.reset();
}

void HttpSource::connecting() {
  shownState_ = 1;
  if (!connector_) {
    step_ = FINISHED;
    return;
  }
  if (!connector_->isDone()) return;
  socket_ = connector_->takeSocket();
  connector_.reset();
  step_ = socket_ ? REQUEST : FINISHED;
}

bool HttpSource::sendRequest() {
  if (!socket_) {
    reconnect();
    return true;
  }
  // A timeout of 0 only polls. Until the socket is writable the step stays REQUEST and the next
  // tick asks again.
  uint32_t flags = socket_->wait(kWritable | kError, 0);
  if (flags & kError) {
    step_ = FINISHED;
    return true;
  }
  if (!(flags & kWritable)) return true;
  // A range cut off by a lost connection still has position_ below rangeEnd_ and is asked for
  // again; a new one is taken when there is none or the last is full. False means the download has
  // nothing to hand out.
  if ((rangeEnd_ == 0 || position_ >= rangeEnd_) && !takeRange()) return false;
  // takeRange() can succeed and still end the source; answering true leaves the cleanup to the
  // next tick, with the range still set so that it is given back.
  if (step_ == FINISHED) return true;
  // HTTP names the last byte, so [1000, 3000) is asked as "bytes=1000-2999". The request always
  // starts at rangeStart_, which is why position_ goes back there, even if part of the range had
  // arrived.
  int length = snprintf(buffer_, kBufferSize - 1,
                        "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: Keep-Alive\r\nRange: bytes=%u-%u\r\n\r\n",
                        encodePath(path_).c_str(), host_.c_str(), rangeStart_, rangeEnd_ - 1);
  position_ = rangeStart_;
  headLength_ = 0;
  // snprintf answers the length it wanted, so a value at the limit means the request was cut. A
  // short write also ends the source, so no half-sent request has to be resumed.
  if (length <= 0 || length >= int(kBufferSize - 1) || socket_->write(buffer_, length) != length) {
    step_ = FINISHED;
    return true;
  }
  step_ = HEAD;
  shownState_ = 3;
  return true;
}

bool HttpSource::takeRange() {
  uint32_t start, end;
  // Cleared first, so that a refusal leaves no old range to be released.
  rangeEnd_ = 0;
  if (!dli_->getPartnerRange(start, end)) return false;
  rangeStart_ = takenStart_ = start;
  rangeEnd_ = takenEnd_ = end;
  position_ = start;
  // Crumbs this source delivered whole and that are missing again failed
  // their check: a server whose bytes keep failing is given up.
  uint32_t last = (end - 1) / CRUMB_SIZE;
  // The last crumb may be short, so its own length sets the limit. If crumbs were 1,000 bytes and
  // the file 2,500, crumb 2 would be 500 long and 1,000 delivered bytes would end the source.
  // deliveries_ is empty until a first range is done.
  for (uint32_t c = start / CRUMB_SIZE; c <= last && c < deliveries_.size(); ++c) {
    uint32_t length = std::min(dli_->getFileSize(), (c + 1) * CRUMB_SIZE) - c * CRUMB_SIZE;
    if (deliveries_[c] >= kMaxDeliveries * length) step_ = FINISHED;
  }
  return true;
}

int HttpSource::readSome(char* into, uint32_t room) {
  if (!socket_) return -1;
  uint32_t flags = socket_->wait(kReadable | kError, 0);
  // Readable is tested before the error, so bytes that arrived ahead of a failure are still read.
  // An error alone answers 0 with step_ set to FINISHED.
  if (!(flags & kReadable)) {
    if (flags & kError) step_ = FINISHED;
    return 0;
  }
  int n = socket_->read(into, int(room));
  if (n > 0) shownState_ = 5;
  return n;
}

void HttpSource::parseResponse() {
  if (!socket_) return reconnect();
  if (skipBytes_ && !skipRedirectBody()) return;
  if (headLength_ >= kBufferSize) return (void)(step_ = FINISHED);  // a head that never ends
  int n = readSome(buffer_ + headLength_, kBufferSize - headLength_);
  if (n < 0) return step_ == FINISHED ? void() : reconnect();
  if (n == 0) return;
  rateBytes_ += uint32_t(n);
  quietMs_ = 0;
  headLength_ += uint32_t(n);
  // With fewer than five bytes only those are compared: "HT" may still become a head, while "<h"
  // ends the source at once.
  uint32_t prefix = std::min<uint32_t>(headLength_, 5);
  if (strncmp(buffer_, "HTTP/", prefix) != 0) return (void)(step_ = FINISHED);
  // Searches from the start of the buffer each time, because the blank line may be split between
  // two reads.
  uint32_t headEnd = HttpResponseHead::findEnd(buffer_, headLength_);
  if (headEnd == 0) return;
  HttpResponseHead head;
  if (!head.parse(buffer_, headEnd)) return (void)(step_ = FINISHED);
  applyHead(head, headEnd);
}

bool HttpSource::skipRedirectBody() {
  char scratch[kBufferSize];
  // Never asks for more than is left to skip, so the start of the next response stays in the
  // socket for the head to be read.
  int n = readSome(scratch, uint32_t(std::min<uint64_t>(skipBytes_, sizeof scratch)));
  if (n < 0 && step_ != FINISHED) reconnect();
  if (n > 0) skipBytes_ -= uint64_t(n), quietMs_ = 0;
  return n >= 0 && skipBytes_ == 0;
}

void HttpSource::applyHead(const HttpResponseHead& head, uint32_t headEnd) {
  const char* body = buffer_ + headEnd;
  uint32_t bodyBytes = headLength_ - headEnd;
  headLength_ = 0;
  if (head.status == 200 || head.status == 206) return acceptData(head, body, bodyBytes);
  if (head.status >= 300 && head.status <= 399) {
    // The redirection's own body is dropped before the next answer.
    skipBytes_ = head.contentLength > int64_t(bodyBytes) ? uint64_t(head.contentLength) - bodyBytes : 0;
    return redirect(head.location, head.close || head.contentLength < 0);
  }
  if (head.status == 503) return busy();
  step_ = FINISHED;
}

void HttpSource::acceptData(const HttpResponseHead& head, const char* body, uint32_t n) {
  uint32_t size = dli_->getFileSize();
  if (!head.identity) return (void)(step_ = FINISHED);
  if (head.status == 200) {
    if (size > kWholeFileLimit) return (void)(step_ = FINISHED);
    // A 200 ignores the range asked, so the body is taken from offset 0 and the range becomes the
    // whole file. takenStart_ and takenEnd_ keep what was really handed out.
    rangeStart_ = position_ = 0;
    rangeEnd_ = size;
  } else if (!head.hasRange || head.rangeFirst != rangeStart_ || head.rangeLast + 1 != rangeEnd_) {
    return (void)(step_ = FINISHED);  // other bytes than the range asked
  }
  if (!head.rangeTotal.empty() && head.rangeTotal != std::to_string(size)) return (void)(step_ = FINISHED);
  // A missing Content-Length is accepted; one that is given must match the range exactly.
  if (head.contentLength >= 0 && uint64_t(head.contentLength) != uint64_t(rangeEnd_ - rangeStart_))
    return (void)(step_ = FINISHED);
  registerWeight(+1);
  closeAfterRange_ = closeAfterRange_ || head.close;
  step_ = RECEIVE;
  shownState_ = 5;
  // The first body bytes often arrive with the head; n may also be 0.
  took(body, n);
}

void HttpSource::redirect(const std::string& location, bool newConnection) {
  bool absolute = location.size() > 7 && strncasecmp(location.c_str(), "http://", 7) == 0;
  // An empty location ends the source too: location[0] is then the terminating null. Ten
  // redirections are followed and the eleventh refused, unless took() has reset the count in
  // between.
  if ((!absolute && location[0] != '/') || redirects_ >= kMaxRedirects) return (void)(step_ = FINISHED);
  ++redirects_;
  if (absolute) {
    url_ = location;
    urlChanged_ = true;
    skipBytes_ = 0;
    dropSocket();
    step_ = CONNECT;
    return;
  }
  path_ = location;
  if (newConnection) {
    // The body's end is unknown or the server closes: ask on a new connection.
    dropSocket();
    step_ = CONNECT;
    skipBytes_ = 0;
    return;
  }
  // Same connection: skipBytes_ stays set, so parseResponse() drops the old body before it reads
  // the answer to the new request.
  step_ = REQUEST;
}

void HttpSource::busy() {
  dropSocket();
  if (busyRetries_ >= kMaxBusyRetries) {
    waitElapsed_ = waitTime_ = 0;
    step_ = FINISHED;
    return;
  }
  waitElapsed_ = 0;
  // Before the random part the three waits are 60, 65 and 70 seconds. The range is not given back
  // meanwhile.
  waitTime_ = uint32_t(busyRetries_) * 5000 + i4_rand(59000) + 60000;
  ++busyRetries_;
  step_ = BUSY;
  shownState_ = 3;
}

void HttpSource::receive() {
  if (!socket_) return reconnect();
  // One read a tick, so at most 10,240 bytes are handled before the task thread moves on.
  int n = readSome(buffer_, kBufferSize);
  if (n < 0) return step_ == FINISHED ? void() : reconnect();
  if (n > 0) took(buffer_, uint32_t(n));
}

void HttpSource::took(const char* bytes, uint32_t n) {
  busyRetries_ = 0;
  waitElapsed_ = waitTime_ = 0;
  redirects_ = 0;
  rateBytes_ += n;
  quietMs_ = 0;
  // Only [position, range end) is written: bytes beyond belong to no request.
  uint32_t fit = std::min(n, rangeEnd_ - position_);
  if (fit) {
    // writeData() can lead back into this source and reset or disconnect it, so the step is
    // remembered for comparison.
    Step before = step_;
    dli_->writeData(reinterpret_cast<const uint8_t*>(bytes), position_, position_ + fit);
    position_ += fit;
    written_ = position_;
    if (step_ != before || !socket_) return;  // the download completed and let the source go
  }
  if (position_ >= rangeEnd_) rangeDone(n > fit);
}

void HttpSource::rangeDone(bool surplus) {
  if (deliveries_.size() != dli_->getCrumbCount()) deliveries_.assign(dli_->getCrumbCount(), 0);
  // Adds the part of each crumb that the range covers. With 1,000-byte crumbs, [500, 2200) would
  // add 500, 1,000 and 200.
  for (uint32_t c = rangeStart_ / CRUMB_SIZE; c < deliveries_.size() && c * CRUMB_SIZE < rangeEnd_; ++c)
    deliveries_[c] += std::min(rangeEnd_, (c + 1) * CRUMB_SIZE) - std::max(rangeStart_, c * CRUMB_SIZE);
  reconnects_ = 0;
  // Bytes past the range would be taken for the start of the next response, so the connection
  // can't be used again.
  if (surplus || closeAfterRange_) {
    dropSocket();
    closeAfterRange_ = false;
    step_ = CONNECT;
  } else {
    step_ = REQUEST;
  }
}

void HttpSource::reconnect() {
  dropSocket();
  headLength_ = 0;
  skipBytes_ = 0;
  // The count returns to 0 only when a range is done or the source is reset: three failures
  // reconnect, the fourth ends the source. The range is kept and asked for again.
  step_ = ++reconnects_ > kMaxReconnects ? FINISHED : CONNECT;
}

void HttpSource::releaseRange() {
  // Nothing goes back when no range is held or it was delivered in full. The fields aren't cleared
  // here, so a caller that lives on must zero rangeEnd_ or the crumbs would be released twice.
  if (rangeEnd_ == 0 || position_ >= rangeEnd_ || takenEnd_ == 0) return;
  // Only what the download handed out goes back: after a 200 the range is
  // the whole file, most of whose crumbs other sources may hold.
  for (uint32_t c = takenStart_ / CRUMB_SIZE; c <= (takenEnd_ - 1) / CRUMB_SIZE; ++c) dli_->releaseCrumb(c);
}

void HttpSource::dropSocket() {
  if (!socket_) return;
  socket_->abort();
  delete socket_;
  socket_ = nullptr;
}

void HttpSource::registerWeight(int32_t delta) {
  // Lets +1 and -1 take effect only in turn, so repeated calls can't add or withdraw the weight
  // twice.
  if (weightRegistered_ == (delta > 0)) return;
  uint32_t count = dli_->getCrumbCount();
  if (count == 0) return;
  std::vector<uint8_t> all(count, 1);
  dli_->changeWeight(all.data(), delta);
  weightRegistered_ = delta > 0;
}

std::string HttpSource::encodePath(const std::string& path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    // "%" is passed through, so a path that is already encoded isn't encoded twice. A blank
    // becomes "%20" and byte 0xE9 becomes "%E9".
    if (!isControlOrHigh(c)) {
      out += char(c);
      continue;
    }
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

bool HttpSource::splitUrl(const std::string& url, std::string& host, uint16_t& port, std::string& path,
                          std::string& fileName) {
  i4_str scheme, h, p, f;
  int number = 80;
  if (!i4_split_url(url.c_str(), scheme, h, p, f, number)) return false;
  const char* at = url.c_str() + 7;  // after "http://"
  size_t hostText = strcspn(at, "/");
  if (const char* colon = static_cast<const char*>(memchr(at, ':', hostText))) {
    // The port must be all digits: i4_split_url would read "70000x" as 70,000.
    size_t digits = hostText - size_t(colon + 1 - at);
    if (digits == 0 || digits > 5 || strspn(colon + 1, "0123456789") != digits) return false;
  }
  if (number < 1 || number > 65535) return false;
  host = h.c_str();
  if (host.empty() || std::any_of(host.begin(), host.end(), [](char c) { return isControlOrHigh(uint8_t(c)); }))
    return false;
  port = uint16_t(number);
  path = p.c_str();
  fileName = f.c_str();
  return true;
}
