// Faults from a script file (ekvo-sim --script FILE): a register of any
// model whose line misbehaves at given points of its command count, as the
// C++ tests can make it do. One rule a line; "#" starts a comment:
//
//   after 2 commands: nak            answer NAK instead of ACK (binary models)
//   after 3 commands: bad-checksum   spoil the answer's checksum (binary models)
//   after 0 commands: syn 2.5        answer SYN for 2.5 seconds, then as usual (binary)
//   after 4 commands: short 5        the answer stops after 5 bytes (ACK included)
//   after 6 commands: silent         answer nothing from then on
//   after 8 commands: drop           the line goes dead both ways (device gone)
//   after 1 command: answer E5       answer this line instead (keyboard models)
//   after 2 commands: behind         from then on answer each frame with the
//                                    previous one's answer (binary)
//   after 2 commands: double         send the answer frame twice (binary)
//   after 2 commands: other          answer with the previous frame's answer,
//                                    this one's is lost; the first command's
//                                    own answer under another command's
//                                    code (binary)
//   after 2 commands: late 10        the answer comes 10 seconds late (after
//                                    the ACK on the binary models)
//   after 2 commands: lost           the command never reaches the register
//   after 2 commands: burst 6        six lone CRs instead of the answer; the
//                                    command is not executed (keyboard)
//
// A rule "after N commands" acts on the next command, the (N+1)-th: a frame
// on the binary models, a command line on the keyboard models (a long
// command, sent in lines of 63 characters, counts once; "KK" counts, the
// lone CRs of the wake-up do not).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/binary_register.h"
#include "sim/key_register.h"
#include "sim/sim.h"

namespace ekvosim {

class ScriptedFaults : public Register {
 public:
  struct Rule {
    enum Action { Nak, BadChecksum, Syn, Short, Silent, Drop, Answer, Behind, Double, Other, Late, Lost, Burst } action = Nak;
    int after = 0;
    int64_t synMs = 0;
    int bytes = 0;
    int line = 0;
    std::string text;  // the answer line, without its CR
  };

  // binary: the model speaks binary frames. False with a message naming the
  // line when the script is not valid.
  static bool parse(const std::string& text, bool binary, std::vector<Rule>& rules, std::string& error);

  // inner plays the register; binary is the same register when it is one of
  // the binary models (for its NAK and checksum faults).
  ScriptedFaults(std::shared_ptr<Register> inner, BinaryRegister* binary, std::vector<Rule> rules);
  // What "drop" does to the line (the simulator's cutLine).
  void onDrop(std::function<void()> drop);

  void received(uint8_t byte, Line& line) override;
  void idle(uint64_t quietMs, Line& line) override;

  // Commands seen so far.
  int commands() const;

 private:
  void complete(const std::vector<uint8_t>& bytes, Line& line);
  void forward(const std::vector<uint8_t>& bytes, Line& line, int cut);

  std::shared_ptr<Register> inner_;
  BinaryRegister* binary_;
  KeyRegister* keys_;
  std::vector<Rule> rules_;
  std::function<void()> drop_;
  mutable std::mutex mutex_;
  int commands_ = 0;
  bool silent_ = false;
  // Binary frames are held until their DLE ETX, then handed on whole.
  enum class State { Idle, Dle, Body, BodyDle } state_ = State::Idle;
  std::vector<uint8_t> frame_;
  std::string keyLine_;
  // SYN instead of ACK until this time (milliseconds of the line's clock);
  // the last frame met meanwhile waits for its answer.
  uint64_t synUntilMs_ = 0;
  uint64_t lastSynMs_ = 0;
  std::vector<uint8_t> held_;
  // The answer frame of the last frame answered, and the one a register
  // that has fallen behind owes.
  std::vector<uint8_t> lastFrame_;
  std::vector<uint8_t> owed_;
  bool behind_ = false;
  // The keyboard line under way is held back (a lost command is never
  // handed on).
  std::vector<uint8_t> heldLine_;
};

}  // namespace ekvosim
