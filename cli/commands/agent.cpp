// ekvo agent: the shop's service on the chain's MQTT broker (shop/agent.h).
// The command line and its help; the work is the agent's program's
// (cli/agent/).
#include <memory>
#include <string>

#include "cli/commands/agent.h"
#include "cli/commands/commands.h"
#include "ekvo/language_format.h"

namespace ekvocli {

// Adds the agent command to the app and ties it to RunAgentCommand; nothing of the service runs
// here. The options are bound to the fields of one AgentArgs, the parser fills those fields, and
// the action registered at the end reads them. The parser demands neither option, so telling
// `agent` alone from `agent --foreground` or from a child's run is left to RunAgentCommand.
void AddAgentCommand(CLI::App& app, Tool& tool) {
  // Shared because this function has returned before the command line is parsed: CLI11 keeps
  // references to the fields, and the copy of the pointer in the action below keeps them alive. A
  // local AgentArgs would leave those references dangling.
  auto args = std::make_shared<AgentArgs>();
  // A subcommand starts with settings copied from its parent, so what BuildApp set before calling
  // here, such as fallthrough, holds for agent too, and the session options may stand before or
  // after the word agent.
  CLI::App* cmd = app.add_subcommand(
      "agent",
      ekvo::tr("the shop's service on the chain's MQTT broker: price lists in, sales out, state and requests; the "
               "shop's page"));
  // This description goes through ekvo::tr because --help shows it. The one of --child stays
  // plain: an option in the group with the empty name is parsed as usual but left out of the help.
  cmd->add_flag("--foreground", args->foreground,
                ekvo::tr("run in this terminal (or under systemd) until SIGTERM or Ctrl-C"));
  // ekvo -r NAME agent --child NAME: one register's process, started by the agent itself.
  cmd->add_option("--child", args->child, "one register's process")->group("");
  // Replaces the footer of the app, which CLI11 would otherwise copy from the parent. The defaults
  // named in it (base ekvo, retry 60, check 1h) are plain text and not read from the code that
  // applies them, so a change there has to be repeated here by hand; the same holds for the topics
  // and the JSON fields. The text is one literal joined from adjacent strings, so each line needs
  // its own newline, and the column of the semicolons is kept by hand.
  cmd->footer(
      "The agent serves every register of the configuration file, each in a process of its own\n"
      "(restarted when it dies), and connects them to the chain's broker. A shop without a chain\n"
      "leaves broker (and shop) out and sets http: the page alone.\n"
      "\n"
      "  [agent]\n"
      "  broker = mqtts://broker.example:8883   ; or mqtt://HOST:PORT (no TLS: a test broker only)\n"
      "  shop = s1                              ; the shop's name on the broker (without one: the host's)\n"
      "  credentials = /etc/ekvo/agent.credentials   ; \"user = s1\" and \"password = ...\" lines,\n"
      "                                         ; readable by the agent's user only\n"
      "  logins = single                        ; per-client: each connection logs in as a user of\n"
      "                                         ; its own (s1, s1/probe, s1/REGISTER), bound to its\n"
      "                                         ; client id (contrib/mosquitto/ekvo-broker-logins)\n"
      "  ca = /etc/ekvo/chain-ca.pem            ; the CA of the broker's certificate\n"
      "  cert = ... / key = ...                 ; a client certificate instead of (or with) a password\n"
      "  base = ekvo                            ; the base topic (default ekvo)\n"
      "  sales = 06:00, 22:30                   ; when the sales are read out (local time)\n"
      "  retry = 60                             ; seconds before a failed sync is tried again\n"
      "  check = 1h                             ; how often each register is checked (the sync's\n"
      "                                         ; read-back; seconds, 30m, 6h or off)\n"
      "  prune = no                             ; yes: a sync empties the articles the list does not\n"
      "                                         ; have (keyboard models; otherwise they are counted)\n"
      "  writes = front                         ; registers whose goods may be deleted and keys\n"
      "                                         ; typed over the broker (none by default)\n"
      "  http = 127.0.0.1:8080                  ; the shop's page and its HTTP/JSON interface (off\n"
      "                                         ; without it; loopback only unless another address)\n"
      "  token = /etc/ekvo/page.token           ; the page's token for changes (default: page.token\n"
      "                                         ; in the agent's folder, made on the first start)\n"
      "  [register front]\n"
      "  port = 1\n"
      "  model = 700.01\n"
      "\n"
      "Topics (B the base, S the shop, R a register):\n"
      "  B/prices, B/shop/S/prices     the chain's and the shop's price list (a goods file, retained); the\n"
      "                                shop's wins. Each register is synced to it through the goods journal\n"
      "                                (as 'ekvo goods sync'): only what changed is sent, the same list\n"
      "                                twice sends nothing, a list that came during a sync is taken after\n"
      "                                it, a malformed list is refused whole with its lines named.\n"
      "  B/shop/S/agent                online / offline (retained; offline by the will when the agent dies);\n"
      "                                an agent of a shop that already runs one refuses to start, naming it\n"
      "  B/shop/S/register/R/state     the register's state, one JSON object (retained): online, model,\n"
      "                                firmware, factory number, Z-report flags, the price list it holds,\n"
      "                                the sync (state, progress, partial, leftovers, error), last sync,\n"
      "                                last check, last sales, last error, how far the broker took the sales\n"
      "  B/shop/S/register/R/sales     sales read-outs: {\"id\", \"seq\", \"outbox\", \"shop\", \"register\", \"model\",\n"
      "                                \"factoryNumber\", \"readAt\", \"articles\": as 'ekvo goods list --json'}.\n"
      "                                Each is kept in the agent's outbox until the broker acknowledged it,\n"
      "                                so an outage loses nothing; the id lets the office drop a repeat.\n"
      "  B/shop/S/register/R/request   requests (MQTT 5, the answer to the response topic, which must be\n"
      "                                under B/shop/S/reply/, with the correlation data): info, reports\n"
      "                                (the JSON of 'ekvo info --json' / 'reports --json'), sync now,\n"
      "                                sales now (the record), resend N (the records from number N on\n"
      "                                again), and where writes = names the register,\n"
      "                                delete goods and key TEXT. A failure answers\n"
      "                                {\"error\": {\"code\": N, \"text\": \"...\"}}.\n"
      "\n"
      "The outbox and what the agent remembers are in ${XDG_STATE_HOME:-~/.local/state}/ekvo/agent.db,\n"
      "the goods journal beside it (goods.db, the one 'ekvo goods sync' uses). At its start, when the\n"
      "line comes back, when a register answers with another factory number and every check = the agent\n"
      "syncs the list even when it recorded it as held (a sync reads a sample back and sends nothing when\n"
      "the register holds it), and after a write request it syncs the list again. A sync that failed is tried again\n"
      "after the retry pause, a register that does not answer is asked again as often; 'sync now'\n"
      "tries at once. Requests on one register wait for the job under way on it (a sync of a long list\n"
      "takes minutes).\n"
      "SIGTERM or Ctrl-C: each register finishes the article under way, publishes its state and stops;\n"
      "a killed agent goes on where the goods journal and the outbox say it stopped.\n"
      "\n"
      "Examples:\n"
      "  ekvo agent --foreground\n"
      "  systemctl enable --now ekvo-agent");
  // args is captured by value, which copies the pointer and not the fields, so the action sees
  // what the parser wrote later. tool is captured by reference and must outlive the action. What
  // RunAgentCommand returns becomes the action's result. The registers to serve come from the
  // configuration file, or from --child in a child process, and the action itself opens none.
  tool.on(cmd, [&tool, args] { return RunAgentCommand(tool, *args); }, Registers::None);
}

}  // namespace ekvocli
