// A small client of an MQTT 5 broker over libmosquitto, for the shop's agent
// and the head office's tool.
//
// The client runs a network thread of its own: it connects, reconnects after
// a lost connection (with growing pauses, up to a bound), and turns what the
// broker sends into events in a queue. The owner takes them with next() from
// one thread; waitPublished() takes events too, keeping the others for
// next() in their order. Publishing and subscribing may be called from any
// thread.
//
//   ekvo::mqtt::Client c;
//   ekvo::mqtt::ConnectOptions o;
//   o.url = "mqtts://broker.example:8883"; o.clientId = "s1-agent"; ...
//   if (!c.start(o, why)) ...
//   if (!c.waitConnected(deadline, why)) ...
//   auto mid = c.publish("ekvo/prices", csv, ekvo::mqtt::AtLeastOnce(true), why);
//   c.waitPublished(*mid, deadline, why);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

struct mosquitto;

namespace ekvo::mqtt {

using Clock = std::chrono::steady_clock;

// mqtt://HOST:PORT (plain TCP, default port 1883) or mqtts://HOST:PORT (TLS,
// default port 8883).
struct Url {
  bool tls = false;
  std::string host;
  int port = 0;
};
// None, with the reason in why, for anything else.
std::optional<Url> ParseUrl(std::string_view text, std::string& why);

using Properties = std::vector<std::pair<std::string, std::string>>;

struct Will {
  std::string topic;
  std::string payload;
  int qos = 1;
  bool retain = true;
};

struct ConnectOptions {
  std::string url;
  std::string clientId;  // empty: the broker makes one (clean start only)
  std::string user;      // empty: no user name
  std::string password;
  std::string caFile;    // mqtts: the CA that signed the broker's certificate (empty: the system's)
  std::string certFile;  // an optional client certificate and its key
  std::string keyFile;
  // Clean start drops what the broker kept of an earlier session; a session
  // expiry (seconds) keeps this one after a disconnection, so the broker
  // queues QoS 1 messages for its subscriptions meanwhile.
  bool cleanStart = true;
  uint32_t sessionExpiry = 0;
  std::optional<Will> will;
  int keepAlive = 30;  // seconds
  // Pauses between attempts to connect: the first, doubled up to the last.
  std::chrono::milliseconds retryFirst{250};
  std::chrono::milliseconds retryMax{5000};
};

struct PublishOptions {
  int qos = 1;
  bool retain = false;
  std::string responseTopic;  // MQTT 5 request/response
  std::string correlation;    // binary, echoed by the answer
  Properties userProperties;
};

// QoS 1, retained or not: what most publications here are.
inline PublishOptions AtLeastOnce(bool retain = false) {
  PublishOptions o;
  o.qos = 1;
  o.retain = retain;
  return o;
}

struct Message {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retain = false;
  std::string responseTopic;
  std::string correlation;
  bool hasCorrelation = false;
  Properties userProperties;
  // The first user property of that name; empty when none.
  std::string userProperty(std::string_view name) const;
};

struct Event {
  enum class Kind {
    Connected,     // the broker took the connection (again): subscribe now
    Refused,       // the broker refused it (text says why; the client tries again)
    Disconnected,  // the connection was lost (text says why; the client reconnects)
    Message,       // message holds it
    Published,     // the broker acknowledged publication mid (QoS 1: PUBACK); reason >= 128 is a refusal
    Subscribed,    // mid: granted (reason < 128) or refused
  };
  Kind kind = Kind::Connected;
  bool sessionPresent = false;  // Connected: the broker kept our earlier session
  int mid = 0;
  int reason = 0;  // MQTT 5 reason code
  std::string text;
  Message message;
};

// Takes a message on the network thread before the broker is told it came
// (PUBACK): true once it is kept, false when it could not be (then the
// connection is dropped without the acknowledgement, and the broker sends
// the message again on the next connection of a kept session).
using Receiver = std::function<bool(const Message&)>;

// The text of a libmosquitto error code, an MQTT 5 reason code.
std::string ErrorText(int mosquittoError);
std::string ReasonText(int reasonCode);

class Client {
 public:
  Client();
  ~Client();  // disconnects cleanly (the will is not sent) and stops the thread
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Checks the options, sets up TLS, the credentials and the will, and
  // starts the network thread, which connects and reconnects on its own.
  // False with why for options that can never work (a bad URL, a missing
  // CA file); a broker that does not answer is retried, not refused.
  bool start(const ConnectOptions& options, std::string& why);
  // Before start: every message goes to the receiver first, and its
  // acknowledgement leaves only after the receiver returned true. (The
  // network thread writes what libmosquitto queued, the PUBACK among it, only
  // after the message callback returned.) The message is an event as well.
  void setReceiver(Receiver receiver) { receiver_ = std::move(receiver); }
  // Ends the connection cleanly (DISCONNECT, so no will) and the thread.
  void stop();
  // Ends the connection without DISCONNECT, as a crash or a lost network
  // would: the broker sends the will. For tests of availability.
  void abandon();

  // Waits until connected; false at the deadline with the last reason the
  // connection failed in why.
  bool waitConnected(Clock::time_point deadline, std::string& why);
  bool connected() const;

  // Queues a publication; its message id, or none with why. A QoS 1 message
  // sent while the connection is down is sent once it is back.
  std::optional<int> publish(const std::string& topic, std::string_view payload, const PublishOptions& options,
                             std::string& why);
  std::optional<int> subscribe(const std::string& filter, int qos, std::string& why);

  // The next event, waiting until the deadline; none then.
  std::optional<Event> next(Clock::time_point deadline);
  // Waits for the acknowledgement of mid (events meanwhile are kept for
  // next()). False at the deadline or when the broker refused it, with why.
  bool waitPublished(int mid, Clock::time_point deadline, std::string& why);
  // Waits for the subscription mid to be granted; false at the deadline or
  // when refused.
  bool waitSubscribed(int mid, Clock::time_point deadline, std::string& why);

 private:
  friend struct Callbacks;
  void push(Event e);
  void run();
  bool waitFor(Event::Kind kind, int mid, Clock::time_point deadline, std::string& why);
  void failedAttempt(int mosquittoError);  // under mutex_: the reason of a failed attempt to connect

  mosquitto* mosq_ = nullptr;
  ConnectOptions options_;
  Receiver receiver_;
  Url url_;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Event> events_;
  bool connected_ = false;
  bool stopping_ = false;
  std::string lastFailure_;
  std::string tlsError_;     // OpenSSL's reason for the last failed handshake
  std::string toldFailure_;  // the failure last told as an event
};

}  // namespace ekvo::mqtt
