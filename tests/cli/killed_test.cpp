// A client killed (SIGKILL) in the middle of a goods load or a goods sync,
// and the next ekvo started at once on the same register: the killed
// client's last answer is still on its way, and the next one must not take
// it for its own. Through the real serial path on a pseudo-terminal and
// through a real ser2net speaking RFC 2217, for each protocol family.
//
// The kill comes at a point counted in the register's commands: the
// register keeps its answer to the command in flight, the client is
// killed waiting for it, and the answer goes out after all. In the "held"
// cases it goes when the next client has sent its first byte, so that it
// comes exactly when the next client waits for its own; in the others at
// once, to a line nobody holds open, where it finds whatever the line and
// the converter keep of it.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/registers.h"
#include "sim/script.h"
#include "sim/binary_register.h"
#include "tests/cli/processes.h"
#include "tests/support/fixture.h"
#include "testkit/converter.h"

namespace {

using ekvotest::Has;
using ekvotest::Outcome;
using ekvotest::RunProgram;

// A register whose answers can be held back: once it has taken `from`
// commands, what it sends in answer to the link is kept. After release()
// it goes out either on the first byte the link sends next, before that
// byte is taken, or at once. Idle lines (the keyboard models' CRs) go on as
// they would.
class Holding : public ekvosim::Register {
 public:
  explicit Holding(std::shared_ptr<ekvosim::ScriptedFaults> inner) : inner_(std::move(inner)) {}

  // Before the client starts.
  void holdFrom(int commands) { from_ = commands; }
  // Bytes kept so far; whether they went out. Under the simulator's lock.
  size_t kept() const { return kept_.size(); }
  bool letOut() const { return letOut_; }
  void release(bool onNextByte) { release_ = onNextByte ? Release::OnNextByte : Release::AtOnce; }

  void received(uint8_t byte, ekvosim::Line& line) override {
    if (release_ != Release::No) {
      letOutKept(line);
    } else if (!holding_ && from_ > 0 && inner_->commands() >= from_) {
      holding_ = true;
    }
    Keeping keeping(line, *this);
    inner_->received(byte, keeping);
  }
  void idle(uint64_t quietMs, ekvosim::Line& line) override {
    if (release_ == Release::AtOnce) letOutKept(line);
    inner_->idle(quietMs, line);
  }

 private:
  enum class Release { No, OnNextByte, AtOnce };
  class Keeping : public ekvosim::Line {
   public:
    Keeping(ekvosim::Line& real, Holding& owner) : real_(real), owner_(owner) {}
    void send(std::span<const uint8_t> bytes) override {
      if (owner_.holding_) {
        owner_.kept_.insert(owner_.kept_.end(), bytes.begin(), bytes.end());
      } else {
        real_.send(bytes);
      }
    }
    void pause(int ms) override { real_.pause(ms); }
    uint64_t nowMs() const override { return real_.nowMs(); }

   private:
    ekvosim::Line& real_;
    Holding& owner_;
  };
  void letOutKept(ekvosim::Line& line) {
    holding_ = false;
    if (kept_.empty()) return;
    line.send(kept_);
    kept_.clear();
    letOut_ = true;
  }

  std::shared_ptr<ekvosim::ScriptedFaults> inner_;
  int from_ = 0;
  bool holding_ = false;
  Release release_ = Release::No;
  bool letOut_ = false;
  ekvosim::Bytes kept_;
};

// The ekvo under test: TEST_EKVO names another build's (to see the
// fault on older code), else this build's.
std::string Exe() {
  const char* other = std::getenv("TEST_EKVO");
  return other != nullptr && *other != '\0' ? other : EKVO_EXE;
}

std::string Goods(int count, int priceStep) {
  std::string csv = "article,code,name,price,quantity\n";
  for (int i = 1; i <= count; ++i) {
    csv += std::to_string(i) + "," + std::to_string(4820000000000LL + i * 10) + ",ТОВАР " + std::to_string(i) + "," +
           std::to_string(10 + i * priceStep) + ".50,5\n";
  }
  return csv;
}

class KilledClient : public ekvotest::LinkTest, public ::testing::WithParamInterface<const char*> {
 protected:
  struct Case {
    std::string model;
    bool rfc2217;
    const char* killed;  // "load" or "sync"
    const char* next;    // "info" or "sync"
    bool held;
  };

  std::string write(const std::string& name, const std::string& text) {
    std::ofstream out(dir() + name, std::ios::binary);
    out << text;
    return dir() + name;
  }

  std::vector<std::string> env(const Case& c) const {
    std::vector<std::string> e = {"EKVO_PORT=1", "EKVO_MODEL=" + c.model, "EKVO_RATE=9600",
                                  "EKVO_VERSION=", "EKVO_REGISTER=", "EKVO_CONFIG=/dev/null", "EKVO_TRACE=",
                                  "XDG_STATE_HOME=" + dir() + "state", "EKVO_PORT_URL_1=" + url_};
    return e;
  }
  Outcome ekvo(const Case& c, std::vector<std::string> args) {
    args.insert(args.begin(), Exe());
    return RunProgram(args, env(c), dir());
  }

  std::string url_;
};

TEST_P(KilledClient, TheNextClientNeverTakesTheKilledOnesAnswer) {
  const std::string model = GetParam();
  const Case cases[] = {
      {model, false, "load", "info", true}, {model, false, "sync", "sync", true},
      {model, true, "load", "info", true},  {model, true, "load", "info", false},
      {model, true, "sync", "sync", true},
  };

  // The goods the killed client was sending, and the goods the register
  // is to hold in the end (same articles, other prices).
  const std::string killedFile = write("killed.csv", Goods(20, 3));
  const std::string file = write("goods.csv", Goods(20, 1));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.model + (c.rfc2217 ? " through ser2net (RFC 2217)" : " on a pseudo-terminal") +
                 ": " + c.killed + " killed, then " + c.next + (c.held ? ", the answer held" : ""));
    std::filesystem::remove_all(dir() + "state");
    const std::shared_ptr<ekvosim::Register> played = ekvosim::makeRegister(c.model);
    auto counted = std::make_shared<ekvosim::ScriptedFaults>(
        played, dynamic_cast<ekvosim::BinaryRegister*>(played.get()), std::vector<ekvosim::ScriptedFaults::Rule>{});
    auto reg = std::make_shared<Holding>(counted);
    auto sim = startSimulator(1, reg);
    std::unique_ptr<ekvotest::Ser2net> converter;
    url_.clear();
    if (c.rfc2217) {
      converter = std::make_unique<ekvotest::Ser2net>(
          dir(), std::vector<ekvotest::Ser2net::Line>{{dir() + "com1", ekvotest::Ser2net::Mode::Rfc2217, 9600}});
      url_ = converter->url(0);
    }

    // A sync is killed over a goods base it changes, a load over an empty
    // one; what a clean line lists of the file is what a sync must leave.
    std::string expected;
    if (std::string(c.killed) == "sync") {
      ASSERT_EQ(ekvo(c, {"goods", "load", file}).status, 0);
      const Outcome listed = ekvo(c, {"goods", "list", "--csv"});
      ASSERT_EQ(listed.status, 0) << listed.err;
      expected = listed.out;
    }
    // Mid-way: the identification and a few articles are through.
    {
      auto lock = sim->lock();
      reg->holdFrom(counted->commands() + 12);
    }
    {
      ekvotest::Background killed({Exe(), "goods", c.killed, killedFile}, env(c), dir());
      // The register has its answer to a command of the killed client.
      ASSERT_TRUE(ekvotest::eventually([&] {
        auto lock = sim->lock();
        return reg->kept() > 0 || !killed.running();
      }));
      const Outcome cut = killed.finish(SIGKILL);
      ASSERT_EQ(cut.status, 128 + SIGKILL) << "the " << c.killed << " ended before the kill:\n" << cut.out << cut.err;
    }
    {
      auto lock = sim->lock();
      reg->release(c.held);
    }
    if (!c.held) {
      ASSERT_TRUE(ekvotest::eventually([&] {
        auto lock = sim->lock();
        return reg->letOut();
      }));
    }

    // At once the next command.
    const Outcome next = std::string(c.next) == "info" ? ekvo(c, {"info"}) : ekvo(c, {"goods", "sync", file});
    if (c.held) {
      auto lock = sim->lock();
      EXPECT_TRUE(reg->letOut()) << "the killed client's answer never reached the next one";
    }
    EXPECT_FALSE(Has(next.err, "error 0")) << next.err;

    // What a clean line says now: the register's identity, and the goods
    // it holds after a sync of the file.
    const Outcome info = ekvo(c, {"info"});
    ASSERT_EQ(info.status, 0) << info.err;
    if (std::string(c.next) == "info") {
      if (next.status == 0) {
        EXPECT_EQ(next.out, info.out) << next.err;
      }
    } else if (next.status == 0) {
      const Outcome listed = ekvo(c, {"goods", "list", "--csv"});
      ASSERT_EQ(listed.status, 0) << listed.err;
      EXPECT_EQ(listed.out, expected) << "the sync said done, and the register holds other goods:\n"
                                      << next.out << next.err;
    }
    if (converter) converter->stop();
    sim.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(EachFamily, KilledClient, ::testing::Values("700.01", "800.02", "800.01"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param).replace(3, 1, "_");
                         });

}  // namespace
