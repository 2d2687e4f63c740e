// The command groups of `ekvo`: each adds its subcommands to the app.
// A new group is a new file here with one such function, and one line in
// the table of cli/app.cpp.
#pragma once

#include <CLI/CLI.hpp>

#include "cli/tool.h"
#include "goodsfile/encoding.h"

namespace ekvocli {

void AddInfoCommand(CLI::App& app, Tool& tool);     // info
void AddReportsCommand(CLI::App& app, Tool& tool);  // reports
void AddKeyCommand(CLI::App& app, Tool& tool);      // key
void AddErrorsCommand(CLI::App& app, Tool& tool);   // errors
void AddGoodsList(CLI::App& app, Tool& tool);       // goods list
void AddGoodsLoad(CLI::App& app, Tool& tool);       // goods load
void AddGoodsDelete(CLI::App& app, Tool& tool);     // goods delete
void AddGoodsSync(CLI::App& app, Tool& tool);       // goods sync
void AddPortsCommand(CLI::App& app, Tool& tool);    // ports, ports link
void AddDetectCommand(CLI::App& app, Tool& tool);   // detect
void AddTraceCommand(CLI::App& app, Tool& tool);    // trace show, --trace
void AddAgentCommand(CLI::App& app, Tool& tool);    // agent
void AddChainCommand(CLI::App& app, Tool& tool);    // chain push, chain status, chain sales

// The "goods" group, made by the first goods command that asks for it.
CLI::App* GoodsGroup(CLI::App& app);

// A goods journal that could not be told of command's write (the goods
// room's MarkPortInJournal, DeleteGoods): a note, not a failure.
void JournalNote(const char* command, const std::string& failure);
// The --db option of the commands that mark the journal.
void AddJournalOption(CLI::App* cmd, std::string& db);

// The --encoding option of the commands that read a goods file.
void AddEncodingOption(CLI::App* cmd, ekvo::goods::Encoding& encoding);

}  // namespace ekvocli
