// Registration of the server with the session bus: the activation file
// services/EkvoServer.OffLine.service (Exec= this program with -Automation)
// and the interface XML interfaces/EkvoServer.IOffLine.xml, both under
// ${XDG_DATA_HOME:-$HOME/.local/share}/dbus-1/.
#pragma once

#include <string>

namespace ekvoserver {

// The introspection XML of the interface, built into the program; and that
// of the class factory and of the interface of a client's own object.
extern const char kOffLineXml[];
extern const char kFactoryXml[];

// The dbus-1 folder of the user's data home; empty with a reason in error
// when neither XDG_DATA_HOME nor HOME names an absolute folder.
std::string DbusDataDir(std::string& error);

// The Exec= line's program, quoted as the bus reads it when it holds
// anything but plain path characters.
std::string QuoteExec(const std::string& path);

// Writes (or removes) both files. False with the reason in error.
bool WriteRegistration(const std::string& serverPath, std::string& error);
bool RemoveRegistration(std::string& error);

}  // namespace ekvoserver
