// The pieces of sd-bus that sdbus-c++ lacks. The live description of the
// server's objects, with the help texts and the dispatch identifiers of the
// interface XML: sdbus-c++ answers Introspect from its own tables, without
// annotations; the server answers it instead with the documented XML kept
// in the tree. And the caller of the call being dispatched, for property
// reads too.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ekvoserver {

// The <interface name="NAME"> element of a bus description XML text, whole;
// empty when there is none.
std::string_view InterfaceElement(std::string_view xml, std::string_view name);

// The description document of an object that offers these interfaces
// (elements as InterfaceElement gives them) besides the ones sd-bus gives
// every object, under the document type line of document (an interface XML
// of the tree).
std::string DescriptionXml(std::string_view document, const std::vector<std::string_view>& interfaces);

// Answers org.freedesktop.DBus.Introspectable.Introspect on the object path
// of this connection with xml, for as long as the returned handle lives.
// Throws sdbus::Error when the bus library refuses.
std::shared_ptr<void> AnswerDescription(sdbus::IConnection& connection, const std::string& path, std::string xml);

// The unique bus name of the caller whose call (method call or property
// read) this connection is dispatching now; empty outside a call.
std::function<std::string()> CurrentSender(sdbus::IConnection& connection);

}  // namespace ekvoserver
