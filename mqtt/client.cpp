/*
 * Runs an MQTT 5 client on libmosquitto with one network thread of its own and hands what happens
 * there to the callers as events. start checks the options, sets up the library handle and starts
 * the thread, which connects, loops until the connection ends and tries again after growing
 * pauses. The library's callbacks run inside that loop and turn connections, acknowledgements and
 * messages into entries of events_. Callers take these in order with next, or wait for one
 * acknowledgement by its message id. mutex_ guards the queue, the connection flag and the failure
 * texts, and changed_ wakes the waiters.
 */
#include "mqtt/client.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace ekvo::mqtt {

namespace {

// libmosquitto keeps process-wide state (OpenSSL among it) that must be set
// up once before the first client.
void InitLibrary() {
  // A function-local static is initialised once even when several threads make their first client
  // at the same time.
  static const int once = [] {
    mosquitto_lib_init();
    return 0;
  }();
  (void)once;
}

// Makes a deep copy, because the library's message and its properties are valid only during the
// callback, while the event is read later on another thread.
Message CopyMessage(const mosquitto_message* m, const mosquitto_property* props) {
  Message out;
  out.topic = m->topic != nullptr ? m->topic : "";
  if (m->payload != nullptr && m->payloadlen > 0) {
    out.payload.assign(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
  }
  out.qos = m->qos;
  out.retain = m->retain;
  for (const mosquitto_property* p = props; p != nullptr; p = mosquitto_property_next(p)) {
    switch (mosquitto_property_identifier(p)) {
      case MQTT_PROP_RESPONSE_TOPIC: {
        char* value = nullptr;
        // The read functions hand out allocated copies, which is why each case frees its value
        // whether or not the read succeeded.
        if (mosquitto_property_read_string(p, MQTT_PROP_RESPONSE_TOPIC, &value, false) != nullptr && value) {
          out.responseTopic = value;
        }
        free(value);
        break;
      }
      case MQTT_PROP_CORRELATION_DATA: {
        void* value = nullptr;
        uint16_t len = 0;
        if (mosquitto_property_read_binary(p, MQTT_PROP_CORRELATION_DATA, &value, &len, false) != nullptr) {
          // Correlation data is binary and may hold zero bytes, so it is copied by length.
          // hasCorrelation records that the property was there, apart from what it contains.
          out.correlation.assign(static_cast<const char*>(value), len);
          out.hasCorrelation = true;
        }
        free(value);
        break;
      }
      case MQTT_PROP_USER_PROPERTY: {
        char* name = nullptr;
        char* value = nullptr;
        if (mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, false) != nullptr) {
          // The same name may come several times; the pairs keep the order in which they arrived.
          out.userProperties.emplace_back(name ? name : "", value ? value : "");
        }
        free(name);
        free(value);
        break;
      }
      default:
        break;
    }
  }
  return out;
}

// Frees a property list on every way out.
struct PropertyList {
  mosquitto_property* list = nullptr;
  ~PropertyList() { mosquitto_property_free_all(&list); }
};

}  // namespace

// The first pair with this name wins. An absent property and one with an empty value both give an
// empty string.
std::string Message::userProperty(std::string_view name) const {
  for (const auto& [n, v] : userProperties) {
    if (n == name) return v;
  }
  return {};
}

std::string ErrorText(int rc) {
  // errno holds the cause only until another call changes it, so this must be called right after
  // the library call that failed.
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(rc);
}

std::string ReasonText(int reason) { return mosquitto_reason_string(reason); }

// Splits the address into host and port, with 1883 or 8883 as the port when none is given. On
// failure it returns nothing and puts a message for the user in why; on success why is left alone.
std::optional<Url> ParseUrl(std::string_view text, std::string& why) {
  Url url;
  std::string_view rest;
  if (text.rfind("mqtt://", 0) == 0) {
    rest = text.substr(7);
    url.port = 1883;
  } else if (text.rfind("mqtts://", 0) == 0) {
    rest = text.substr(8);
    url.tls = true;
    url.port = 8883;
  } else {
    why = "the broker must be mqtt://HOST:PORT or mqtts://HOST:PORT, not \"" + std::string(text) + "\"";
    return std::nullopt;
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string_view host = rest;
  // The brackets keep the colons of an IPv6 address apart from the one before the port:
  // "[::1]:8883" gives host "::1" and leaves ":8883" in rest.
  if (!rest.empty() && rest.front() == '[') {  // [::1]:8883
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) {
      why = "the broker's address \"" + std::string(text) + "\" has no closing ]";
      return std::nullopt;
    }
    host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
  } else if (const size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    rest = rest.substr(colon);
  } else {
    rest = {};
  }
  if (!rest.empty()) {
    // What is left after the host must be a colon with something behind it, so "host:" and
    // "[::1]x" both end here.
    if (rest.front() != ':' || rest.size() == 1) {
      why = "the broker's address \"" + std::string(text) + "\" is not HOST:PORT";
      return std::nullopt;
    }
    rest.remove_prefix(1);
    int port = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
    // The number must use up the whole text: "18x" stops early and is refused, and 70000 parses
    // but is out of range.
    if (ec != std::errc() || end != rest.data() + rest.size() || port < 1 || port > 65535) {
      why = "the broker's port \"" + std::string(rest) + "\" is not a number from 1 to 65535";
      return std::nullopt;
    }
    url.port = port;
  }
  if (host.empty() || host.find('/') != std::string_view::npos) {
    why = "the broker's address \"" + std::string(text) + "\" names no host";
    return std::nullopt;
  }
  url.host = host;
  return url;
}

// The callbacks run on the network thread; each turns into an event.
struct Callbacks {
  // obj is the Client that start gave to mosquitto_new, so the Client must stay at the same
  // address as long as the handle lives.
  static Client& of(void* obj) { return *static_cast<Client*>(obj); }

  static void connect(mosquitto*, void* obj, int rc, int flags, const mosquitto_property*) {
    Event e;
    if (rc == 0) {
      e.kind = Event::Kind::Connected;
      // Bit 0 of the acknowledgement's flags says that the broker still had a session for this
      // client id.
      e.sessionPresent = (flags & 1) != 0;
      // The lock ends with this branch, before push below takes the same mutex.
      std::lock_guard lock(of(obj).mutex_);
      of(obj).connected_ = true;
      of(obj).lastFailure_.clear();
      // Forgetting the failure already told lets the same TLS failure be reported again if it
      // comes back after a good connection.
      of(obj).toldFailure_.clear();
    } else {
      e.kind = Event::Kind::Refused;
      e.reason = rc;
      e.text = "the broker refused the connection: " + ReasonText(rc);
      // Which login: with logins bound to client ids the broker may lack
      // this one, or bind it to another id.
      const ConnectOptions& o = of(obj).options_;
      if (rc == MQTT_RC_BAD_USERNAME_OR_PASSWORD || rc == MQTT_RC_NOT_AUTHORIZED)
        e.text += " (login " + (o.user.empty() ? std::string("none") : o.user) + ", client id " +
                  (o.clientId.empty() ? std::string("the broker's") : o.clientId) + ")";
      std::lock_guard lock(of(obj).mutex_);
      of(obj).lastFailure_ = e.text;
    }
    of(obj).push(std::move(e));
  }

  static void disconnect(mosquitto*, void* obj, int rc, const mosquitto_property*) {
    Event e;
    e.kind = Event::Kind::Disconnected;
    e.reason = rc;
    e.text = rc == 0 ? "disconnected" : "the connection to the broker was lost: " + ErrorText(rc);
    {
      std::lock_guard lock(of(obj).mutex_);
      // The old value has to be read before it is cleared, as it alone tells a lost connection
      // from an attempt that never got through.
      const bool was = of(obj).connected_;
      of(obj).connected_ = false;
      if (rc != 0) of(obj).lastFailure_ = e.text;
      if (!was) return;  // a refused connection ends too: Refused said so
    }
    of(obj).push(std::move(e));
  }

  static void publish(mosquitto*, void* obj, int mid, int reason, const mosquitto_property*) {
    Event e;
    e.kind = Event::Kind::Published;
    e.mid = mid;
    e.reason = reason;
    // The broker answers "no matching subscribers" (16) to a publication
    // it took all the same.
    if (reason >= 128) e.text = "the broker refused the message: " + ReasonText(reason);
    of(obj).push(std::move(e));
  }

  static void message(mosquitto* mosq, void* obj, const mosquitto_message* m, const mosquitto_property* props) {
    Event e;
    e.kind = Event::Kind::Message;
    e.message = CopyMessage(m, props);
    // libmosquitto has queued the PUBACK of a QoS 1 message already, but in
    // threaded mode it is written only by the loop after this callback: a
    // receiver that cannot keep the message cuts the connection first, so
    // the broker keeps it for the next one.
    if (of(obj).receiver_ && !of(obj).receiver_(e.message)) {
      const int fd = mosquitto_socket(mosq);
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
      return;
    }
    of(obj).push(std::move(e));
  }

  // libmosquitto tells OpenSSL's reason for a failed handshake only in its log.
  static void log(mosquitto*, void* obj, int level, const char* text) {
    if (level != MOSQ_LOG_ERR || text == nullptr || std::strncmp(text, "OpenSSL Error", 13) != 0) return;
    std::lock_guard lock(of(obj).mutex_);
    // Kept until failedAttempt builds its text from it; a later error line replaces an earlier
    // one.
    of(obj).tlsError_ = text;
  }

  static void subscribe(mosquitto*, void* obj, int mid, int count, const int* granted, const mosquitto_property*) {
    Event e;
    e.kind = Event::Kind::Subscribed;
    e.mid = mid;
    for (int i = 0; i < count; ++i) {
      // Granted values below 128 are the QoS levels given, those from 128 up are refusals. One
      // refused filter marks the whole event as refused, and the last refusal gives the text.
      if (granted[i] >= 128) {
        e.reason = granted[i];
        e.text = "the broker refused the subscription: " + ReasonText(granted[i]);
      }
    }
    of(obj).push(std::move(e));
  }
};

Client::Client() { InitLibrary(); }

Client::~Client() {
  // The network thread uses the handle until it ends, so it must be joined before the handle is
  // destroyed.
  stop();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

// Returns false with the reason in why. A failed start leaves no handle, so it can be tried again
// with other options; after a successful one the handle stays even once stopped, and a second
// start is refused.
bool Client::start(const ConnectOptions& options, std::string& why) {
  if (mosq_ != nullptr) {
    why = "the client was started already";
    return false;
  }
  const auto url = ParseUrl(options.url, why);
  if (!url) return false;
  // Without a client id the broker picks one for each connection, so there would be no name under
  // which to find a kept session again.
  if (options.clientId.empty() && !options.cleanStart) {
    why = "a session the broker keeps needs a client id";
    return false;
  }
  if (options.certFile.empty() != options.keyFile.empty()) {
    why = "a client certificate needs its key, and a key its certificate";
    return false;
  }
  // Checked here so that the message names the file that cannot be read.
  for (const std::string* f : {&options.caFile, &options.certFile, &options.keyFile}) {
    if (!f->empty() && access(f->c_str(), R_OK) != 0) {
      why = "cannot read " + *f + ": " + std::strerror(errno);
      return false;
    }
  }
  // The network thread and its callbacks read options_ and url_ without the lock, so both must be
  // complete before the thread starts and stay unchanged afterwards.
  options_ = options;
  url_ = *url;
  mosq_ = mosquitto_new(options.clientId.empty() ? nullptr : options.clientId.c_str(), options.cleanStart, this);
  if (mosq_ == nullptr) {
    why = std::string("cannot make an MQTT client: ") + std::strerror(errno);
    return false;
  }
  // Builds the text before destroying the handle, since ErrorText may need the errno of the failed
  // call. Clearing mosq_ is what allows another start.
  auto failed = [&](const char* what, int rc) {
    why = std::string(what) + ": " + ErrorText(rc);
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    return false;
  };
  int rc = mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  if (rc != MOSQ_ERR_SUCCESS) return failed("cannot choose MQTT 5", rc);
  // Callers publish and subscribe from their own threads while run drives the loop, so the library
  // has to be told to expect several threads.
  mosquitto_threaded_set(mosq_, true);
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  if (!options.user.empty()) {
    rc = mosquitto_username_pw_set(mosq_, options.user.c_str(),
                                   options.password.empty() ? nullptr : options.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return failed("cannot set the user name", rc);
  }
  if (url_.tls) {
    // The library wants a CA file or a CA directory; without a file of its own the client uses the
    // system's directory.
    rc = mosquitto_tls_set(mosq_, options.caFile.empty() ? nullptr : options.caFile.c_str(),
                           options.caFile.empty() ? "/etc/ssl/certs" : nullptr,
                           options.certFile.empty() ? nullptr : options.certFile.c_str(),
                           options.keyFile.empty() ? nullptr : options.keyFile.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return failed("cannot set up TLS", rc);
  } else if (!options.certFile.empty()) {
    why = "a client certificate needs an mqtts:// broker";
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    return false;
  }
  if (options.will) {
    // The will travels in the connect request, so it has to be set before the thread makes its
    // first attempt.
    rc = mosquitto_will_set_v5(mosq_, options.will->topic.c_str(), static_cast<int>(options.will->payload.size()),
                               options.will->payload.data(), options.will->qos, options.will->retain, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return failed("cannot set the will", rc);
  }
  mosquitto_connect_v5_callback_set(mosq_, &Callbacks::connect);
  mosquitto_disconnect_v5_callback_set(mosq_, &Callbacks::disconnect);
  mosquitto_publish_v5_callback_set(mosq_, &Callbacks::publish);
  mosquitto_message_v5_callback_set(mosq_, &Callbacks::message);
  mosquitto_subscribe_v5_callback_set(mosq_, &Callbacks::subscribe);
  mosquitto_log_callback_set(mosq_, &Callbacks::log);
  stopping_ = false;
  // The thread starts last, when the handle, the options and the callbacks are all in place.
  thread_ = std::thread([this] { run(); });
  return true;
}

// The network thread: each round of the outer loop is one connection attempt and, if it succeeds,
// the life of that connection. mutex_ is released during the library calls, because the callbacks
// made from them take it themselves.
void Client::run() {
  auto pause = options_.retryFirst;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    // Built anew for each attempt and freed at the end of the round.
    PropertyList props;
    if (options_.sessionExpiry > 0) {
      mosquitto_property_add_int32(&props.list, MQTT_PROP_SESSION_EXPIRY_INTERVAL, options_.sessionExpiry);
    }
    int rc = mosquitto_connect_bind_v5(mosq_, url_.host.c_str(), url_.port, options_.keepAlive, nullptr, props.list);
    bool reached = false;
    if (rc == MOSQ_ERR_SUCCESS) {
      {
        std::lock_guard guard(mutex_);
        // Drops the text of an earlier attempt, so that an empty lastFailure_ below means that no
        // callback has explained this one.
        lastFailure_.clear();
      }
      // Until the connection ends: mosquitto_loop waits for the socket at
      // most this long, so a stop is seen in time.
      constexpr int kLoopMs = 200;
      for (;;) {
        rc = mosquitto_loop(mosq_, kLoopMs, 1);
        {
          std::lock_guard guard(mutex_);
          reached = reached || connected_;
          // A stop does not break the loop while the connection is still up: the loop goes on
          // until the disconnect callback clears connected_ or the library returns an error.
          if (rc != MOSQ_ERR_SUCCESS || (stopping_ && !connected_)) {
            // A failed TLS handshake ends here without a callback.
            if (!reached && rc != MOSQ_ERR_SUCCESS && lastFailure_.empty()) failedAttempt(rc);
            break;
          }
        }
      }
    } else {
      std::lock_guard guard(mutex_);
      failedAttempt(rc);
    }
    lock.lock();
    if (stopping_) break;
    // An attempt that reached the broker starts the pauses again from the shortest.
    if (reached) pause = options_.retryFirst;
    // The lock is held from the test of stopping_ into the wait, so a stop cannot slip in between
    // unnoticed; during the pause it ends the wait at once.
    changed_.wait_for(lock, pause, [this] { return stopping_; });
    // With a first pause of 1 s and a maximum of 5 s the waits are 1, 2, 4, 5, 5 s and so on.
    pause = std::min(pause * 2, options_.retryMax);
  }
}

// Must be called with mutex_ held. Failures other than TLS only set lastFailure_, which the
// waiting calls report when their time is up; they make no event.
void Client::failedAttempt(int rc) {
  if (rc != MOSQ_ERR_TLS) {
    lastFailure_ = "cannot connect to the broker " + options_.url + ": " + ErrorText(rc);
    return;
  }
  // A TLS failure does not go away by trying again: it is told at once (an
  // event, once for as long as it stays the same), naming what to look at.
  std::string detail = tlsError_;
  // Cuts the library's own prefix, so that the text begins at OpenSSL's "error:".
  if (const size_t at = detail.find("error:"); at != std::string::npos) detail = detail.substr(at);
  lastFailure_ = "the TLS handshake with the broker " + url_.host + ":" + std::to_string(url_.port) + " failed" +
                 (detail.empty() ? "" : " (" + detail + ")") + ": is " +
                 (options_.caFile.empty() ? std::string("one of the system's CAs (/etc/ssl/certs)")
                                          : "ca = " + options_.caFile) +
                 " the CA that signed the broker's certificate, does that certificate name " + url_.host +
                 ", and does the broker speak TLS on port " + std::to_string(url_.port) + "?" +
                 (options_.certFile.empty() ? "" : " (the client certificate: " + options_.certFile + ")");
  // Cleared so that the next failure is not explained with this one's reason.
  tlsError_.clear();
  if (lastFailure_ == toldFailure_) return;
  toldFailure_ = lastFailure_;
  Event e;
  e.kind = Event::Kind::Refused;
  e.text = lastFailure_;
  // Queued directly, because push would lock mutex_ a second time.
  events_.push_back(std::move(e));
  changed_.notify_all();
}

// Ends the connection with a proper DISCONNECT, after which the broker does not send the will. It
// joins the network thread, so it must not be called from the receiver. Before start, or once the
// thread has been joined, it does nothing.
void Client::stop() {
  if (mosq_ == nullptr) return;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  mosquitto_disconnect_v5(mosq_, 0, nullptr);
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Cuts the socket without a DISCONNECT, so to the broker the client looks like one that vanished,
// and a will is sent. Like stop, it waits for the network thread to end.
void Client::abandon() {
  if (mosq_ == nullptr) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  const int fd = mosquitto_socket(mosq_);
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool Client::connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

// A refused attempt does not end the wait, since the thread keeps trying until the deadline; the
// last failure is then the reason given. A stop ends it early.
bool Client::waitConnected(Clock::time_point deadline, std::string& why) {
  std::unique_lock lock(mutex_);
  if (changed_.wait_until(lock, deadline, [this] { return connected_ || stopping_; }) && connected_) return true;
  why = lastFailure_.empty() ? "the broker " + options_.url + " did not answer in time" : lastFailure_;
  return false;
}

// Returns the message id to pass to waitPublished. Success means that the library took the
// message, not that the broker has it.
std::optional<int> Client::publish(const std::string& topic, std::string_view payload, const PublishOptions& options,
                                   std::string& why) {
  if (mosq_ == nullptr) {
    why = "the client is not started";
    return std::nullopt;
  }
  PropertyList props;
  if (!options.responseTopic.empty()) {
    mosquitto_property_add_string(&props.list, MQTT_PROP_RESPONSE_TOPIC, options.responseTopic.c_str());
  }
  if (!options.correlation.empty()) {
    mosquitto_property_add_binary(&props.list, MQTT_PROP_CORRELATION_DATA, options.correlation.data(),
                                  static_cast<uint16_t>(std::min<size_t>(options.correlation.size(), 65535)));
  }
  for (const auto& [name, value] : options.userProperties) {
    mosquitto_property_add_string_pair(&props.list, MQTT_PROP_USER_PROPERTY, name.c_str(), value.c_str());
  }
  int mid = 0;
  const int rc = mosquitto_publish_v5(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                      options.qos, options.retain, props.list);
  // A QoS 1 message is queued before it is sent: with the connection down
  // it goes out once the connection is back.
  if (rc == MOSQ_ERR_SUCCESS || (rc == MOSQ_ERR_NO_CONN && options.qos > 0)) return mid;
  why = "cannot publish to " + topic + ": " + ErrorText(rc);
  return std::nullopt;
}

// Returns the message id for waitSubscribed; whether the broker grants the filter is known only
// from that event.
std::optional<int> Client::subscribe(const std::string& filter, int qos, std::string& why) {
  if (mosq_ == nullptr) {
    why = "the client is not started";
    return std::nullopt;
  }
  int mid = 0;
  const int rc = mosquitto_subscribe_v5(mosq_, &mid, filter.c_str(), qos, 0, nullptr);
  if (rc == MOSQ_ERR_SUCCESS) return mid;
  why = "cannot subscribe to " + filter + ": " + ErrorText(rc);
  return std::nullopt;
}

void Client::push(Event e) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
  }
  changed_.notify_all();
}

// Takes the oldest event of any kind. An event already queued is returned even if the deadline has
// passed.
std::optional<Event> Client::next(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_until(lock, deadline, [this] { return !events_.empty(); })) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

// Takes only the acknowledgement with this kind and id out of the queue and leaves the rest in
// order for next. The queue is searched before the first wait, so an acknowledgement that came
// before the call is found. A call to next can take the event first, and this wait then runs to
// its deadline.
bool Client::waitFor(Event::Kind kind, int mid, Clock::time_point deadline, std::string& why) {
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto found = std::find_if(events_.begin(), events_.end(),
                                    [&](const Event& e) { return e.kind == kind && e.mid == mid; });
    if (found != events_.end()) {
      const Event e = std::move(*found);
      events_.erase(found);
      // Reasons below 128 count as success, such as 16 for a message without subscribers.
      if (e.reason >= 128) {
        why = e.text;
        return false;
      }
      return true;
    }
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // If the connection is down, its failure explains the missing acknowledgement better than
      // the time-out does.
      why = !connected_ && !lastFailure_.empty() ? lastFailure_ : "the broker did not acknowledge in time";
      return false;
    }
  }
}

bool Client::waitPublished(int mid, Clock::time_point deadline, std::string& why) {
  return waitFor(Event::Kind::Published, mid, deadline, why);
}

bool Client::waitSubscribed(int mid, Clock::time_point deadline, std::string& why) {
  return waitFor(Event::Kind::Subscribed, mid, deadline, why);
}

}  // namespace ekvo::mqtt
